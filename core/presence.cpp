/*
 * Tracks views by the time of their last hello, together with the controller and the time of the
 * last input. hello checks its arguments before it touches any state, then prunes, then refreshes
 * or adds an entry. snapshot prunes again and copies the state out, and presence_response turns
 * that copy into the protocol answer. The caller supplies the time throughout.
 */
#include "core/presence.h"

#include <algorithm>
#include <array>

#include "core/view_id.h"

namespace qel::core {

namespace {

// A time that lies in the future gives an age of 0 instead of wrapping to a huge value, which
// would make prune drop a view just heard from.
std::uint64_t since(std::uint64_t now_ms, std::uint64_t then_ms) {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

// Decodes one UTF-8 scalar value at `i` and advances past it; false on a malformed sequence
// (overlong forms, surrogates and values beyond U+10FFFF included).
bool next_scalar(std::string_view text, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // The smallest value that needs this sequence length. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, out = lead & 0x07;
  } else {
    return false;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (text.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    out = (out << 6) | (byte(i + k) & 0x3F);
  }
  if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  i += length;
  return true;
}

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < label.size();) {
    char32_t c = 0;
    if (!next_scalar(label, i, c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // Counts scalar values, not bytes, so a label of 40 characters can take up to 160 bytes.
    if (++characters > Presence::kMaxLabelCharacters) return false;
  }
  return true;
}

bool valid_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 4> kKinds = {"app", "browser", "phone", "cli"};
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

Error error(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Status Presence::hello(std::uint64_t now_ms, std::string_view view, std::string_view label,
                       std::string_view kind) {
  if (!valid_view_id(view)) return error(kInvalidViewId);
  if (!valid_label(label)) return error(kInvalidViewLabel);
  if (!valid_kind(kind)) return error(kInvalidViewKind);
  prune(now_ms);
  auto known =
      std::find_if(views_.begin(), views_.end(), [&](const ViewInfo& v) { return v.view == view; });
  if (known != views_.end()) {
    known->label = std::string(label);
    known->kind = std::string(kind);
    known->seen_ms = now_ms;
    return {};
  }
  // Reached only for a view not in the list, so a known view can still refresh when the list is
  // full.
  if (views_.size() >= kMaxViews) return error(kTooManyViews);
  views_.push_back(ViewInfo{std::string(view), std::string(label), std::string(kind), now_ms});
  return {};
}

void Presence::took(std::uint64_t now_ms, std::optional<std::string> view) {
  controller_ = std::move(view);
  // Set even when view is empty, which keeps a holder that gave no name distinct from the state
  // after cleared.
  controller_known_ = true;
  last_input_ms_ = now_ms;
}

void Presence::cleared() {
  controller_.reset();
  controller_known_ = false;
  last_input_ms_.reset();
}

void Presence::prune(std::uint64_t now_ms) {
  // A view last seen exactly kSilenceMs ago stays; one millisecond more removes it.
  std::erase_if(views_, [&](const ViewInfo& v) { return since(now_ms, v.seen_ms) > kSilenceMs; });
}

PresenceSnapshot Presence::snapshot(std::uint64_t now_ms) {
  prune(now_ms);
  PresenceSnapshot snapshot;
  if (last_input_ms_) snapshot.idle_ms = since(now_ms, *last_input_ms_);
  snapshot.views = views_;
  snapshot.controller = controller_;
  snapshot.controller_known = controller_known_;
  return snapshot;
}

protocol::response::Presence presence_response(const PresenceSnapshot& snapshot,
                                               std::uint64_t now_ms) {
  protocol::response::Presence response;
  for (const auto& v : snapshot.views) {
    response.views.push_back(
        protocol::PresenceView{v.view, v.label, v.kind, since(now_ms, v.seen_ms)});
  }
  response.controller = snapshot.controller;
  response.controller_known = snapshot.controller_known;
  response.controller_idle_ms = snapshot.idle_ms;
  return response;
}

}  // namespace qel::core
