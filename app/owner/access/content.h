#pragma once
// What the Access window shows, as plain values: the list, the detail pane and its action row.
// The model decides every text, identifier and state; the GTK side turns each element into one
// widget and calls the element's function when the owner uses it.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::app::owner::access {

using TimePoint = std::chrono::system_clock::time_point;

// A wrapping label; `size` in points.
struct TextLine {
  std::string text;
  int size = 13;
  bool semibold = false;
};

struct CheckBox {
  std::string title, identifier;
  bool on = false, enabled = true;
  std::function<void(bool on)> toggled;
};

// One selected segment of "15 minutes", "1 hour", "5 hours", "Until…".
struct DurationControl {
  static constexpr std::array<const char*, 4> LABELS = {"15 minutes", "1 hour", "5 hours", "Until…"};
  std::array<bool, 4> enabled{};
  int selected = 2;
};

// Date (year, month, day) and time (hours, minutes) between `earliest` and `latest`.
struct EndPicker {
  TimePoint earliest, latest, value;
  bool visible = false;
};

using DetailItem = std::variant<TextLine, CheckBox, DurationControl, EndPicker>;

struct ActionButton {
  std::string title, identifier;
  bool enabled = true;
  bool allow = false;  // the Allow button: accent colour, retitled and enabled by the model
  std::function<void()> press;
};

struct ListEntry {
  std::string title, identifier;
  std::function<void()> press;
};

using ListItem = std::variant<TextLine, ListEntry>;

// What a list item shows (kind, identifier, title or text and size): an item whose key is
// unchanged keeps its widget when the list is shown again.
std::string list_key(const ListItem& item);

// For each key of `next`, the index of a key of `shown` whose widget it keeps, each used once;
// none where a new widget is needed. An empty key is never kept.
std::vector<std::optional<std::size_t>> kept_rows(const std::vector<std::string>& shown,
                                                  const std::vector<std::string>& next);
// The same for the list's items.
std::vector<std::optional<std::size_t>> kept_rows(const std::vector<std::string>& shown,
                                                  const std::vector<ListItem>& next);

struct Detail {
  std::vector<DetailItem> items;
  std::vector<ActionButton> actions;
};

// What a detail element shows: a text line, or a button of the action row (its identifier,
// title and accent; its enabled state and function are set anew on a kept button), keeps its
// widget when the detail is shown again, so the buttons under the owner's pointer stay while a
// refresh redraws the selected session. Check boxes, the duration control and the end picker
// carry the form's state and are built anew each time: their key is empty.
std::string detail_key(const DetailItem& item);
std::string action_key(const ActionButton& action);

// The window as the model sees it.
class AccessView {
 public:
  virtual ~AccessView() = default;
  // Builds the window the first time, then brings it to the front.
  virtual void present() = 0;
  virtual bool visible() const = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void show_list(const std::vector<ListItem>& items) = 0;
  // Replaces the detail pane and the action row.
  virtual void show_detail(const Detail& detail) = 0;
  // The Allow button on screen, if any.
  virtual void set_allow_enabled(bool enabled) = 0;
  virtual void set_allow_title(const std::string& title) = 0;
  virtual void set_end_picker_visible(bool visible) = 0;
};

}  // namespace qel::app::owner::access
