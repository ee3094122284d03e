#include "app/logic/keys_ahead.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/logic/scripts.h"
#include "desktop/text/utf8.h"

namespace qel::app {
namespace {

// The toolkit's names of the keys that type no character, as the page names them.
const std::map<std::string_view, std::string_view>& named_keys() {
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
  if (!desktop::next_scalar(text, at, c) || at != text.size()) return false;
  return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0);
}

}  // namespace

std::optional<TypedKey> typed_key(const KeyPress& press) {
  if (press.ctrl && press.shift) return std::nullopt;  // the application's menu commands
  TypedKey key{{}, press.ctrl, press.alt, press.shift, press.meta};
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
  if (lost_ > 0 || keys_.size() == KEYS_AHEAD_LIMIT) {
    lost_ += keys_.size() + 1;
    keys_.clear();
    return true;
  }
  keys_.push_back(key);
  return true;
}

std::optional<std::string> KeysAhead::page_asks() {
  if (!holding_) return std::nullopt;
  holding_ = false;
  if (keys_.empty() && lost_ == 0) return std::nullopt;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& key : keys_)
    keys.push_back({{"key", key.key},
                    {"ctrl", key.ctrl},
                    {"alt", key.alt},
                    {"shift", key.shift},
                    {"meta", key.meta}});
  const nlohmann::json handed = {{"keys", std::move(keys)}, {"lost", lost_}};
  keys_.clear();
  lost_ = 0;
  return std::string(scripts::TYPED_AHEAD_BEFORE) + handed.dump() +
         std::string(scripts::TYPED_AHEAD_AFTER);
}

}  // namespace qel::app
