/*
 * Queues keys and pastes until the page asks, then turns the whole queue into one script.
 * typed_key translates a press, typed stores it, and page_asks hands over through hand_over unless
 * a paste still lacks its text, in which case the last call of pasted does so. Either everything
 * held is delivered or everything is counted as lost. While lost_ is above zero, keys_ and
 * waiting_ stay empty.
 */
#include "app/logic/keys_ahead.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/logic/scripts.h"
#include "desktop/text/utf8.h"

namespace qel::app {
namespace {

// The toolkit's names of the keys that type no character, as the page names them.
const std::map<std::string_view, std::string_view>& named_keys() {
  // Built once, on the first call; the views point at string literals, so they stay valid.
  static const std::map<std::string_view, std::string_view> names = {
      {"Return", "Enter"},
      {"KP_Enter", "Enter"},
      {"ISO_Enter", "Enter"},
      {"BackSpace", "Backspace"},
      {"Tab", "Tab"},
      {"ISO_Left_Tab", "Tab"},
      {"KP_Tab", "Tab"},
      {"Escape", "Escape"},
      {"Delete", "Delete"},
      {"KP_Delete", "Delete"},
      {"Insert", "Insert"},
      {"KP_Insert", "Insert"},
      {"Home", "Home"},
      {"KP_Home", "Home"},
      {"End", "End"},
      {"KP_End", "End"},
      {"Page_Up", "PageUp"},
      {"Prior", "PageUp"},
      {"KP_Page_Up", "PageUp"},
      {"KP_Prior", "PageUp"},
      {"Page_Down", "PageDown"},
      {"Next", "PageDown"},
      {"KP_Page_Down", "PageDown"},
      {"KP_Next", "PageDown"},
      {"Up", "ArrowUp"},
      {"KP_Up", "ArrowUp"},
      {"Down", "ArrowDown"},
      {"KP_Down", "ArrowDown"},
      {"Left", "ArrowLeft"},
      {"KP_Left", "ArrowLeft"},
      {"Right", "ArrowRight"},
      {"KP_Right", "ArrowRight"},
      {"F1", "F1"},
      {"F2", "F2"},
      {"F3", "F3"},
      {"F4", "F4"},
      {"F5", "F5"},
      {"F6", "F6"},
      {"F7", "F7"},
      {"F8", "F8"},
      {"F9", "F9"},
      {"F10", "F10"},
      {"F11", "F11"},
      {"F12", "F12"},
  };
  return names;
}

// One character that shows: no control character, nothing but a scalar value.
bool printable(std::string_view text) {
  std::size_t at = 0;
  char32_t c = 0;
  // The scalar must use up the whole text, so a string of two characters is refused.
  if (!desktop::next_scalar(text, at, c) || at != text.size()) return false;
  return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0);
}

}  // namespace

std::optional<TypedKey> typed_key(const KeyPress& press) {
  if (press.ctrl && press.shift) return std::nullopt;  // the application's menu commands
  TypedKey key{{}, press.ctrl, press.alt, press.shift, press.meta};
  // Names are tried first, since keys such as Return or Delete may come with a control character
  // as text, which printable refuses.
  if (const auto named = named_keys().find(press.name); named != named_keys().end())
    key.key = named->second;
  else if (printable(press.text))
    key.key = press.text;
  else
    return std::nullopt;
  return key;
}

bool KeysAhead::typed(const TypedKey& key) {
  if (!holding_) return false;
  // After a loss, later keys are counted and not stored, or the page would get the tail of a line
  // without its start. With 2048 held, the next key makes lost_ 2049.
  if (lost_ > 0 || keys_.size() == KEYS_AHEAD_LIMIT) {
    lose_all(KeysLost::too_many);
    lost_ += 1;
    // True even for a lost key, because it still must not reach the view.
    return true;
  }
  keys_.push_back(key);
  return true;
}

void KeysAhead::lose_all(KeysLost why) {
  // Later losses keep the first reason.
  if (lost_ == 0) why_ = why;
  lost_ += keys_.size();
  keys_.clear();
  // The places in waiting_ are indexes into keys_, so both are cleared together.
  waiting_.clear();
}

std::optional<std::uint64_t> KeysAhead::paste_begins() {
  if (!holding_) return std::nullopt;
  const std::uint64_t paste = ++pastes_;
  TypedKey placed;
  placed.paste = std::string();  // its text when the clipboard answers
  // A paste past the limit gets no place, but its number is still returned so that its answer can
  // come to pasted.
  if (typed(placed) && !keys_.empty()) waiting_.emplace_back(paste, keys_.size() - 1);
  return paste;
}

std::optional<std::string> KeysAhead::pasted(std::uint64_t paste, std::optional<std::string> text,
                                             KeysLost why) {
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const auto& entry) { return entry.first == paste; });
  if (found != waiting_.end()) {
    const std::size_t place = found->second;
    waiting_.erase(found);
    if (text)
      keys_[place].paste = std::move(*text);
    else
      lose_all(why);
  }
  // Reached for an unknown paste too: its place may have gone in a loss after the page asked, and
  // this answer then triggers the hand-over.
  if (!asked_ || !waiting_.empty()) return std::nullopt;
  return page_asks();
}

std::optional<std::string> KeysAhead::page_asks() {
  if (!holding_) return std::nullopt;
  if (!waiting_.empty()) {
    asked_ = true;
    return std::nullopt;
  }
  // Cleared even when there is nothing to hand over, so that following keys go to the page.
  holding_ = false;
  asked_ = false;
  if (keys_.empty() && lost_ == 0) return std::nullopt;
  return hand_over();
}

std::string KeysAhead::hand_over() {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& key : keys_) {
    if (key.paste)
      keys.push_back({{"paste", *key.paste}});
    else
      keys.push_back({{"key", key.key},
                      {"ctrl", key.ctrl},
                      {"alt", key.alt},
                      {"shift", key.shift},
                      {"meta", key.meta}});
  }
  nlohmann::json handed = {{"keys", std::move(keys)}, {"lost", lost_}};
  if (lost_ > 0) {
    // The order must match the enumerators of KeysLost, whose value is the index. A full loss
    // gives "keys" as an empty array, "lost" as 2049 and "why" as "too-many".
    static constexpr const char* WHY[] = {"too-many", "no-text", "no-answer"};
    handed["why"] = WHY[static_cast<int>(why_)];
  }
  keys_.clear();
  lost_ = 0;
  return std::string(scripts::TYPED_AHEAD_BEFORE) + handed.dump() +
         std::string(scripts::TYPED_AHEAD_AFTER);
}

}  // namespace qel::app
