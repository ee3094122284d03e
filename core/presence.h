#pragma once
// Who is looking at a session: the views that said hello within the last 10 s, who holds the
// typing lease (when known), and how long ago anyone typed. Times are keeper milliseconds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::core {

inline constexpr std::string_view kInvalidViewId = "invalid view id";
inline constexpr std::string_view kInvalidViewLabel = "invalid view label";
inline constexpr std::string_view kInvalidViewKind = "invalid view kind";
inline constexpr std::string_view kTooManyViews = "too many views";

struct ViewInfo {
  std::string view;
  std::string label;
  std::string kind;  // "app", "browser", "phone" or "cli"
  std::uint64_t seen_ms = 0;
  friend bool operator==(const ViewInfo&, const ViewInfo&) = default;
};

struct PresenceSnapshot {
  std::optional<std::uint64_t> idle_ms;  // since the last input or taking of control
  std::vector<ViewInfo> views;           // in order of first registration
  std::optional<std::string> controller;
  bool controller_known = false;
  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

class Presence {
 public:
  static constexpr std::size_t kMaxViews = 32;
  static constexpr std::uint64_t kSilenceMs = 10'000;
  static constexpr std::size_t kMaxLabelCharacters = 40;

  // Registers or refreshes a view (it keeps its place). Checks the id, then the label (1 to 40
  // characters of valid UTF-8, no control character), then the kind; only then forgets silent
  // views, and refuses a new view beyond kMaxViews.
  Status hello(std::uint64_t now_ms, std::string_view view, std::string_view label,
               std::string_view kind);
  // A lease was taken, by the named view or by one that did not say.
  void took(std::uint64_t now_ms, std::optional<std::string> view);
  void input(std::uint64_t now_ms) { last_input_ms_ = now_ms; }
  // The lease was released.
  void cleared();
  // Keeps the views heard from within kSilenceMs.
  void prune(std::uint64_t now_ms);
  PresenceSnapshot snapshot(std::uint64_t now_ms);

 private:
  std::optional<std::uint64_t> last_input_ms_;
  std::vector<ViewInfo> views_;
  std::optional<std::string> controller_;
  bool controller_known_ = false;
};

// The `presence` answer to a hello: each view's age is now − seen (0 if negative).
protocol::response::Presence presence_response(const PresenceSnapshot& snapshot,
                                               std::uint64_t now_ms);

}  // namespace qel::core
