#pragma once
// The Access window on GTK 4: the model's list, detail pane and action row as widgets, the
// status line, and the window's size kept in the user defaults. Every decision is the model's
// (AccessSession); this class only builds widgets and passes the owner's clicks back.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/owner/access/access_session.h"

namespace qel::app::owner::access {

inline constexpr int WINDOW_WIDTH = 860, WINDOW_HEIGHT = 640;
inline constexpr int MINIMUM_WIDTH = 760, MINIMUM_HEIGHT = 540;
inline constexpr int LIST_WIDTH = 250, DIVIDER_POSITION = 260, DETAIL_MINIMUM_WIDTH = 470;
// User default holding the window's size, "<width> <height>".
inline constexpr std::string_view SIZE_KEY = "QELAccessWindow";

class AccessWindow final : public AccessView {
 public:
  struct Setup {
    AccessSession::Setup session;
    GtkApplication* application = nullptr;
    // Called once the window is first mapped: places it (centred on the main window).
    std::function<void(GtkWindow*)> place;
    // Called when the window closes, and when it is shown again: the window manager would
    // place it anew, so the shell puts it back where it was.
    std::function<void(GtkWindow*)> closing, reshown;
    // Sees every status line (test builds log it).
    std::function<void(const std::string&)> status_observer;
  };

  AccessWindow(Setup setup, Timers& timers);
  ~AccessWindow() override;
  AccessWindow(const AccessWindow&) = delete;
  AccessWindow& operator=(const AccessWindow&) = delete;

  // "Access…": builds the window on first use, brings it forward and refreshes.
  void show() { model_.show(); }
  AccessSession& model() { return model_; }
  GtkWindow* window() const { return window_; }
  // Sets the end picker as the owner would (clamped to its range).
  void choose_end(TimePoint end);
  // What is on screen, widget by widget: list, detail, actions and status.
  nlohmann::json describe() const;

  // AccessView
  void present() override;
  bool visible() const override;
  void set_status(const std::string& text) override;
  void show_list(const std::vector<ListItem>& items) override;
  void show_detail(const Detail& detail) override;
  void set_allow_enabled(bool enabled) override;
  void set_allow_title(const std::string& title) override;
  void set_end_picker_visible(bool visible) override;

 private:
  struct Picker;
  // A widget of the list, the detail or the action row, with the function its button calls
  // (replaced when the row is kept).
  struct Row {
    std::string key;
    GtkWidget* widget = nullptr;
    std::shared_ptr<std::function<void()>> press = std::make_shared<std::function<void()>>();
  };
  Row list_row(const ListItem& item);
  Row action_row(const ActionButton& action);
  // Puts the rows of `next` into `box` in their order, kept widgets where they stand, and takes
  // out of it the widgets of `rows` that `next` does not keep; `rows` becomes `next`.
  static void place(GtkWidget* box, std::vector<Row>& rows, std::vector<Row> next);
  static std::vector<std::string> keys_of(const std::vector<Row>& rows);
  void build();
  GtkWidget* widget_for(const DetailItem& item);
  std::optional<TimePoint> picker_value() const;
  void save_size();

  Setup setup_;
  AccessSession model_;
  GtkWindow* window_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::vector<Row> rows_;
  GtkWidget* detail_ = nullptr;
  std::vector<Row> detail_rows_;
  GtkWidget* actions_ = nullptr;
  std::vector<Row> action_rows_;
  GtkLabel* status_ = nullptr;
  GtkWidget* allow_ = nullptr;
  std::unique_ptr<Picker> picker_;
};

}  // namespace qel::app::owner::access
