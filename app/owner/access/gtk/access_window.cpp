/*
 * Draws the Access window in GTK and passes what the owner does in it back to the model it holds.
 * The model calls the view methods with plain values; show_list() and show_detail() turn these
 * into rows, reuse the widgets whose keys match, and let place() bring the box into the new order.
 * Clicks and picker changes travel the other way, through functions stored beside the widgets or
 * straight into the model. The widgets exist only after the first present(), so the methods that
 * touch them check for null and skip that work before then.
 */
#include "app/owner/access/gtk/access_window.h"

#include <cstdio>
#include <set>

#include "app/logic/defaults.h"
#include "app/owner/access/texts.h"

namespace qel::app::owner::access {
namespace {

// Connects `signal` (one taking only the instance) to `task`, freed with the connection.
void connect(gpointer instance, const char* signal, std::function<void()> task) {
  // The task is copied to the heap because the connection outlives this call; GLib runs the second
  // lambda to delete it when the handler goes away. A signal with extra arguments would put one of
  // them where the handler expects the task.
  g_signal_connect_data(
      instance, signal, G_CALLBACK(+[](gpointer, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(task)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
}

GtkWidget* text_label(const TextLine& line) {
  GtkWidget* label = gtk_label_new(nullptr);
  // The text goes into Pango markup for its size and weight, so characters such as < and & must be
  // escaped first or the markup would not parse.
  char* escaped = g_markup_escape_text(line.text.c_str(), -1);
  char* markup = g_strdup_printf("<span size='%dpt'%s>%s</span>", line.size,
                                 line.semibold ? " weight='semibold'" : "", escaped);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  g_free(escaped);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, TRUE);
  return label;
}

// Margins run top, start, bottom, end: the header's 12, 18, 22, 18, 22 means 12 between children,
// 18 above and below, and 22 at either side.
GtkWidget* box(GtkOrientation orientation, int spacing, int top, int start, int bottom, int end) {
  GtkWidget* widget = gtk_box_new(orientation, spacing);
  gtk_widget_set_margin_top(widget, top);
  gtk_widget_set_margin_start(widget, start);
  gtk_widget_set_margin_bottom(widget, bottom);
  gtk_widget_set_margin_end(widget, end);
  return widget;
}

// A vertical stack in a scroller that scrolls only vertically.
GtkWidget* scroll(GtkWidget* stack) {
  GtkWidget* scroller = gtk_scrolled_window_new();
  // Without horizontal scrolling the stack has to fit the scroller's width, which is what makes
  // long labels wrap instead of running off the side.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), stack);
  gtk_widget_set_vexpand(scroller, TRUE);
  return scroller;
}

// Names the widget for assistive technology where its visible text is only a value or a message;
// the -1 ends the property list.
void accessible_label(GtkWidget* widget, const char* label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
}

// Whole seconds since the Unix epoch, the unit GLib's date functions take; fractions of a second
// are dropped.
std::int64_t seconds_of(TimePoint moment) {
  return std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
}

}  // namespace

// The end picker: GTK 4.8 has no date-time picker, so a calendar and hour and minute spin
// buttons in a popover, its value shown on the button.
struct AccessWindow::Picker {
  // The widgets here are borrowed: the window's widget tree owns them, and this struct only points
  // at them while the detail pane shows the picker.
  GtkWidget* button = nullptr;
  GtkCalendar* calendar = nullptr;
  GtkSpinButton *hour = nullptr, *minute = nullptr;
  TimePoint earliest, latest, value;
  // True while show_value() writes to the controls, so that their change signals are not taken for
  // a choice by the owner.
  bool updating = false;

  // Writes `value` to the calendar, both spin buttons and the button's label. The controls change
  // one after another and each may signal, so without `updating` the handler could read a new day
  // together with the old hour.
  void show_value() {
    updating = true;
    GDateTime* local = g_date_time_new_from_unix_local(seconds_of(value));
    gtk_calendar_select_day(calendar, local);
    gtk_spin_button_set_value(hour, g_date_time_get_hour(local));
    gtk_spin_button_set_value(minute, g_date_time_get_minute(local));
    char* text = g_date_time_format(local, "%Y-%m-%d %H:%M");
    gtk_menu_button_set_label(GTK_MENU_BUTTON(button), text);
    g_free(text);
    g_date_time_unref(local);
    updating = false;
  }
  // The moment the controls show, in the local time zone, within the picker's range.
  TimePoint chosen() const {
    GDateTime* day = gtk_calendar_get_date(calendar);
    GDateTime* local = g_date_time_new_local(g_date_time_get_year(day), g_date_time_get_month(day),
                                             g_date_time_get_day_of_month(day),
                                             gtk_spin_button_get_value_as_int(hour),
                                             gtk_spin_button_get_value_as_int(minute), 0);
    g_date_time_unref(day);
    // GLib returns null for a date it cannot represent; the last accepted value then stands.
    const TimePoint moment = local ? TimePoint(std::chrono::seconds(g_date_time_to_unix(local))) : value;
    if (local) g_date_time_unref(local);
    // The controls have no seconds, so a choice can fall just outside the range: with `earliest`
    // at 10:07:20, picking 10:07 gives 10:07:00, which is raised to 10:07:20. The clamp needs
    // `earliest` to be no later than `latest`.
    return std::clamp(moment, earliest, latest);
  }
};

// The model is built from `setup_` and keeps a reference to this object as its view, so `setup_`
// must be initialised before `model_`. No widget is made here; that waits for present().
AccessWindow::AccessWindow(Setup setup, Timers& timers)
    : setup_(std::move(setup)), model_(setup_.session, *this, timers) {}

AccessWindow::~AccessWindow() {
  if (!window_) return;
  // Destroying the window drops GTK's own reference and takes the widgets down; the unref then
  // releases the one build() took. That second reference keeps `window_` valid in between.
  gtk_window_destroy(window_);
  g_object_unref(window_);
}

void AccessWindow::build() {
  window_ = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(window_);  // kept while this object lives, also when closed
  if (setup_.application) gtk_window_set_application(window_, setup_.application);
  gtk_window_set_title(window_, std::string(WINDOW_TITLE).c_str());
  gtk_widget_set_name(GTK_WIDGET(window_), "QELAccessWindow");
  int width = WINDOW_WIDTH, height = WINDOW_HEIGHT;
  if (const auto saved = Defaults(Defaults::default_file()).string(std::string(SIZE_KEY))) {
    int w = 0, h = 0;
    // The saved size is two numbers, width then height, and counts only as a pair: "900" alone, or
    // one side out of range, leaves both defaults in place.
    if (std::sscanf(saved->c_str(), "%d %d", &w, &h) == 2 && w >= MINIMUM_WIDTH && h >= MINIMUM_HEIGHT &&
        w <= 32768 && h <= 32768) {
      width = w;
      height = h;
    }
  }
  gtk_window_set_default_size(window_, width, height);
  // Closing only hides the window, so its widgets and rows are still there when present() is
  // called again.
  gtk_window_set_hide_on_close(window_, TRUE);
  gtk_widget_set_size_request(GTK_WIDGET(window_), MINIMUM_WIDTH, MINIMUM_HEIGHT);

  GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = box(GTK_ORIENTATION_HORIZONTAL, 12, 18, 22, 18, 22);
  GtkWidget* title = text_label(TextLine{"Your access, your choice", 23, true});
  gtk_box_append(GTK_BOX(header), title);
  GtkWidget* connection = gtk_button_new_with_label("Connection…");
  gtk_widget_set_name(connection, "access-connection");
  connect(connection, "clicked", [this] { model_.connection(); });
  gtk_box_append(GTK_BOX(header), connection);
  gtk_box_append(GTK_BOX(root), header);

  // These three boxes are what show_list() and show_detail() fill through place(); everything else
  // in the window is built once and stays.
  list_ = box(GTK_ORIENTATION_VERTICAL, 14, 20, 18, 20, 18);
  detail_ = box(GTK_ORIENTATION_VERTICAL, 14, 20, 18, 20, 18);
  actions_ = box(GTK_ORIENTATION_HORIZONTAL, 12, 12, 18, 16, 18);
  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  GtkWidget* list_scroll = scroll(list_);
  gtk_widget_set_size_request(list_scroll, LIST_WIDTH, -1);
  gtk_paned_set_start_child(GTK_PANED(paned), list_scroll);
  // Extra width goes to the detail side when the window is resized, and neither side can be
  // dragged below its minimum size.
  gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
  GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(right, DETAIL_MINIMUM_WIDTH, -1);
  gtk_box_append(GTK_BOX(right), scroll(detail_));
  gtk_box_append(GTK_BOX(right), actions_);
  gtk_paned_set_end_child(GTK_PANED(paned), right);
  gtk_paned_set_shrink_end_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_position(GTK_PANED(paned), DIVIDER_POSITION);
  gtk_widget_set_vexpand(paned, TRUE);
  gtk_box_append(GTK_BOX(root), paned);

  GtkWidget* footer = box(GTK_ORIENTATION_HORIZONTAL, 10, 12, 22, 12, 22);
  GtkWidget* status = text_label(TextLine{std::string(TEXT_LOADING)});
  gtk_widget_add_css_class(status, "dim-label");
  accessible_label(status, "Access status");
  status_ = GTK_LABEL(status);
  gtk_box_append(GTK_BOX(footer), status);
  GtkWidget* refresh = gtk_button_new_with_label("Refresh");
  gtk_widget_set_name(refresh, "access-refresh");
  gtk_widget_set_valign(refresh, GTK_ALIGN_CENTER);
  connect(refresh, "clicked", [this] { model_.refresh(true); });
  gtk_box_append(GTK_BOX(footer), refresh);
  GtkWidget* details = gtk_button_new_with_label("Details…");
  gtk_widget_set_name(details, "access-diagnostics");
  gtk_widget_set_valign(details, GTK_ALIGN_CENTER);
  connect(details, "clicked", [this] { model_.diagnostics(); });
  gtk_box_append(GTK_BOX(footer), details);
  gtk_box_append(GTK_BOX(root), footer);
  gtk_window_set_child(window_, root);

  // Connected directly, because this signal needs a return value and connect() takes tasks that
  // return nothing. The size is saved here, before the default handler hides the window, while the
  // size on screen can still be read.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     auto* window = static_cast<AccessWindow*>(self);
                     window->save_size();
                     if (window->setup_.closing) window->setup_.closing(window->window_);
                     return FALSE;  // hidden, kept for the next "Access…"
                   }), this);
  // Placed once, when first shown; later shows go back where the owner left it.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* window = static_cast<AccessWindow*>(self);
                     // The exchange empties `setup_.place` before calling it, so it runs on the
                     // first map only and later ones go to `reshown`. If no `place` was given,
                     // `reshown` is called from the first map on.
                     if (auto place = std::exchange(window->setup_.place, nullptr))
                       place(window->window_);
                     else if (window->setup_.reshown)
                       window->setup_.reshown(window->window_);
                   }), this);
}

void AccessWindow::save_size() {
  // The size on screen; before the window was ever shown, the one it would open with.
  int width = gtk_widget_get_width(GTK_WIDGET(window_)), height = gtk_widget_get_height(GTK_WIDGET(window_));
  if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) gtk_window_get_default_size(window_, &width, &height);
  // A size under the minimum is not written, so the last good one stays stored. The format, width,
  // a space, then height, must match what build() scans.
  if (width >= MINIMUM_WIDTH && height >= MINIMUM_HEIGHT)
    Defaults(Defaults::default_file())
        .set_string(std::string(SIZE_KEY), std::to_string(width) + " " + std::to_string(height));
}

void AccessWindow::present() {
  // Building is put off until the window is first wanted. Presenting a hidden window maps it
  // again, which runs the "map" handler set up in build().
  if (!window_) build();
  gtk_window_present(window_);
}

// Reads the widget's visible flag: false before the first present() and after closing, but still
// true for a window that is merely minimised.
bool AccessWindow::visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

// The observer hears each status even when no window has been built yet; the label then still
// starts with the loading text.
void AccessWindow::set_status(const std::string& text) {
  if (status_) gtk_label_set_text(status_, text.c_str());
  if (setup_.status_observer) setup_.status_observer(text);
}

AccessWindow::Row AccessWindow::list_row(const ListItem& item) {
  Row row{list_key(item)};
  if (const auto* line = std::get_if<TextLine>(&item)) {
    row.widget = text_label(*line);
    return row;
  }
  const auto& entry = std::get<ListEntry>(item);
  GtkWidget* button = gtk_button_new_with_label(entry.title.c_str());
  gtk_widget_set_name(button, entry.identifier.c_str());
  gtk_widget_set_hexpand(button, TRUE);
  // The label inside the button is adjusted directly, since a plain button would centre a long
  // title and keep it on one line.
  if (GtkWidget* label = gtk_button_get_child(GTK_BUTTON(button)); GTK_IS_LABEL(label)) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  }
  // The handler holds the pointer `row.press`, not the function itself. show_list() can therefore
  // put a new function behind it without reconnecting the signal, and it must do so for a new row
  // too, as none is set here.
  connect(button, "clicked", [press = row.press] { (*press)(); });
  row.widget = button;
  return row;
}

std::vector<std::string> AccessWindow::keys_of(const std::vector<Row>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(row.key);
  return keys;
}

// Brings the box from `rows` to `next` with as few changes as it can, so that kept widgets are not
// taken out and put back. From A, B, C to A, D, C it removes B, leaves A, inserts D after A, and
// finds C already behind D.
void AccessWindow::place(GtkWidget* box, std::vector<Row>& rows, std::vector<Row> next) {
  std::set<GtkWidget*> staying;
  for (const auto& row : next) staying.insert(row.widget);
  for (const auto& row : rows)
    if (!staying.contains(row.widget)) gtk_box_remove(GTK_BOX(box), row.widget);
  // Null stands for the front of the box, so the first row is inserted or moved to the start.
  GtkWidget* previous = nullptr;
  for (const auto& row : next) {
    if (gtk_widget_get_parent(row.widget) != box)
      gtk_box_insert_child_after(GTK_BOX(box), row.widget, previous);
    else if (gtk_widget_get_prev_sibling(row.widget) != previous)
      gtk_box_reorder_child_after(GTK_BOX(box), row.widget, previous);
    previous = row.widget;
  }
  rows = std::move(next);
}

void AccessWindow::show_list(const std::vector<ListItem>& items) {
  if (!list_) return;
  // Only entries that changed get new widgets; the others stay, with their new functions.
  const auto kept = kept_rows(keys_of(rows_), items);
  std::vector<Row> next;
  for (std::size_t index = 0; index < items.size(); ++index) {
    next.push_back(kept[index] ? rows_[*kept[index]] : list_row(items[index]));
    // A kept button still has the function of the previous list behind it, because the key covers
    // only identifier and title. Text lines have nothing to press.
    if (const auto* entry = std::get_if<ListEntry>(&items[index]))
      *next.back().press = entry->press;
  }
  place(list_, rows_, std::move(next));
}

GtkWidget* AccessWindow::widget_for(const DetailItem& item) {
  if (const auto* line = std::get_if<TextLine>(&item)) return text_label(*line);
  if (const auto* check = std::get_if<CheckBox>(&item)) {
    GtkWidget* button = gtk_check_button_new_with_label(check->title.c_str());
    gtk_widget_set_name(button, check->identifier.c_str());
    // The state is set before the signal is connected, so drawing the box does not call `toggled`
    // as if the owner had clicked it.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(button), check->on);
    gtk_widget_set_sensitive(button, check->enabled);
    auto toggled = check->toggled;
    g_signal_connect_data(
        button, "toggled", G_CALLBACK(+[](GtkCheckButton* self, gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(gtk_check_button_get_active(self));
        }),
        new std::function<void(bool)>(std::move(toggled)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }, GConnectFlags(0));
    return button;
  }
  if (const auto* duration = std::get_if<DurationControl>(&item)) {
    GtkWidget* segments = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(segments, "linked");
    gtk_widget_set_name(segments, "access-duration");
    gtk_widget_set_halign(segments, GTK_ALIGN_START);
    GtkToggleButton* first = nullptr;
    for (int index = 0; index < 4; ++index) {
      GtkWidget* segment = gtk_toggle_button_new_with_label(DurationControl::LABELS[std::size_t(index)]);
      // One group makes the segments exclusive: activating one releases the other. It is formed
      // before the active state is set and before the signals are connected.
      if (first) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(segment), first);
      else first = GTK_TOGGLE_BUTTON(segment);
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(segment), index == duration->selected);
      gtk_widget_set_sensitive(segment, duration->enabled[std::size_t(index)]);
      // A switch from "1 hour" to "5 hours" signals twice, once for each segment, and only the one
      // now active reports to the model. The picker is read at that moment, so it may be created
      // after this control.
      connect(segment, "toggled", [this, segment, index] {
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(segment)))
          model_.duration_changed(index, picker_value());
      });
      gtk_box_append(GTK_BOX(segments), segment);
    }
    return segments;
  }
  const auto& end = std::get<EndPicker>(item);
  // There is one `picker_` for the window, so a detail should hold at most one EndPicker; a second
  // would take over the handlers of the first.
  picker_ = std::make_unique<Picker>();
  Picker& picker = *picker_;
  picker.earliest = end.earliest;
  picker.latest = end.latest;
  picker.value = end.value;
  picker.button = gtk_menu_button_new();
  gtk_widget_set_name(picker.button, "access-until");
  gtk_widget_set_halign(picker.button, GTK_ALIGN_START);
  accessible_label(picker.button, "Access ends at");
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  picker.calendar = GTK_CALENDAR(gtk_calendar_new());
  gtk_box_append(GTK_BOX(content), GTK_WIDGET(picker.calendar));
  GtkWidget* time = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  picker.hour = GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(0, 23, 1));
  picker.minute = GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(0, 59, 1));
  // Stepping past 59 returns to 0 and leaves the hour as it is.
  gtk_spin_button_set_wrap(picker.minute, TRUE);
  accessible_label(GTK_WIDGET(picker.hour), "Hour");
  accessible_label(GTK_WIDGET(picker.minute), "Minute");
  gtk_box_append(GTK_BOX(time), GTK_WIDGET(picker.hour));
  gtk_box_append(GTK_BOX(time), gtk_label_new(":"));
  gtk_box_append(GTK_BOX(time), GTK_WIDGET(picker.minute));
  gtk_box_append(GTK_BOX(content), time);
  GtkWidget* popover = gtk_popover_new();
  gtk_popover_set_child(GTK_POPOVER(popover), content);
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(picker.button), popover);
  // Filled before the handlers below are connected, so the starting value is not reported as a
  // choice.
  picker.show_value();
  // Goes through `picker_` instead of the local reference because show_detail() resets it while
  // the old controls are still in the box; a signal in that gap finds null and is ignored.
  const auto changed = [this] {
    if (!picker_ || picker_->updating) return;
    choose_end(picker_->chosen());
  };
  connect(picker.calendar, "day-selected", changed);
  connect(picker.hour, "value-changed", changed);
  connect(picker.minute, "value-changed", changed);
  // The picker is built even when hidden, so set_end_picker_visible() can reveal it without
  // redrawing the detail.
  gtk_widget_set_visible(picker.button, end.visible);
  return picker.button;
}

void AccessWindow::choose_end(TimePoint end) {
  if (!picker_) return;
  // The clamped value is written back to the controls, so an hour past `latest` jumps back to
  // `latest` on screen. The model is told last, and nothing here uses `picker_` after that, so a
  // redraw started by the model could do no harm.
  picker_->value = std::clamp(end, picker_->earliest, picker_->latest);
  picker_->show_value();
  model_.end_changed(picker_->value);
}

std::optional<TimePoint> AccessWindow::picker_value() const {
  if (!picker_) return std::nullopt;
  return picker_->value;
}

// Leaves the enabled state and the press function unset; show_detail() sets both on new and kept
// buttons alike. The accent is applied only here, which is why the key includes `allow`.
AccessWindow::Row AccessWindow::action_row(const ActionButton& action) {
  Row row{action_key(action)};
  row.widget = gtk_button_new_with_label(action.title.c_str());
  gtk_widget_set_name(row.widget, action.identifier.c_str());
  if (action.allow) gtk_widget_add_css_class(row.widget, "suggested-action");
  connect(row.widget, "clicked", [press = row.press] { (*press)(); });
  return row;
}

void AccessWindow::show_detail(const Detail& detail) {
  if (!detail_) return;
  // Lines and buttons that are unchanged keep their widgets: a click that lands while a refresh
  // redraws the selected session still reaches its button.
  picker_.reset();
  std::vector<std::string> keys;
  for (const auto& item : detail.items) keys.push_back(detail_key(item));
  // Only text lines can match: the other items have empty keys, so widget_for() builds them again,
  // and with them a fresh `picker_` if the detail has one.
  const auto kept_items = kept_rows(keys_of(detail_rows_), keys);
  std::vector<Row> items;
  for (std::size_t index = 0; index < detail.items.size(); ++index)
    items.push_back(kept_items[index] ? detail_rows_[*kept_items[index]]
                                      : Row{keys[index], widget_for(detail.items[index])});
  place(detail_, detail_rows_, std::move(items));

  keys.clear();
  for (const auto& action : detail.actions) keys.push_back(action_key(action));
  const auto kept_actions = kept_rows(keys_of(action_rows_), keys);
  std::vector<Row> actions;
  // The old Allow button may be about to leave the action row, so the pointer is cleared and set
  // again only if the new detail has one.
  allow_ = nullptr;
  for (std::size_t index = 0; index < detail.actions.size(); ++index) {
    const ActionButton& action = detail.actions[index];
    actions.push_back(kept_actions[index] ? action_rows_[*kept_actions[index]] : action_row(action));
    // What the model may have changed on a kept button since it was built.
    gtk_button_set_label(GTK_BUTTON(actions.back().widget), action.title.c_str());
    gtk_widget_set_sensitive(actions.back().widget, action.enabled);
    *actions.back().press = action.press;
    if (action.allow) allow_ = actions.back().widget;
  }
  place(actions_, action_rows_, std::move(actions));
}

void AccessWindow::set_allow_enabled(bool enabled) {
  // Changes the button in place, without a redraw that would rebuild the check boxes and the
  // picker the owner may be using.
  if (allow_) gtk_widget_set_sensitive(allow_, enabled);
}

void AccessWindow::set_allow_title(const std::string& title) {
  // The row's key keeps the title it was built with, so a button retitled here can still match the
  // next detail. show_detail() therefore sets the label again on kept buttons.
  if (allow_) gtk_button_set_label(GTK_BUTTON(allow_), title.c_str());
}

void AccessWindow::set_end_picker_visible(bool visible) {
  if (picker_) gtk_widget_set_visible(picker_->button, visible);
}

// Reports what the widgets hold right now, read back from GTK and not from the model, so it also
// shows changes made by the setters after the last redraw.
nlohmann::json AccessWindow::describe() const {
  const auto widgets = [](GtkWidget* stack) {
    nlohmann::json out = nlohmann::json::array();
    // Before the first present() the boxes are null and are reported as empty arrays.
    if (!stack) return out;
    for (GtkWidget* child = gtk_widget_get_first_child(stack); child; child = gtk_widget_get_next_sibling(child)) {
      nlohmann::json entry = {{"name", gtk_widget_get_name(child)},
                              {"enabled", bool(gtk_widget_get_sensitive(child))},
                              {"visible", bool(gtk_widget_get_visible(child))}};
      if (GTK_IS_LABEL(child)) entry["text"] = gtk_label_get_text(GTK_LABEL(child));
      // In GTK 4 menu buttons and check buttons are not GtkButtons, so they have branches of their
      // own below. Null labels are skipped because a JSON string cannot be made from a null
      // pointer.
      if (GTK_IS_BUTTON(child) && gtk_button_get_label(GTK_BUTTON(child)))
        entry["text"] = gtk_button_get_label(GTK_BUTTON(child));
      if (GTK_IS_MENU_BUTTON(child) && gtk_menu_button_get_label(GTK_MENU_BUTTON(child)))
        entry["text"] = gtk_menu_button_get_label(GTK_MENU_BUTTON(child));
      if (GTK_IS_CHECK_BUTTON(child)) {
        entry["text"] = gtk_check_button_get_label(GTK_CHECK_BUTTON(child));
        entry["on"] = bool(gtk_check_button_get_active(GTK_CHECK_BUTTON(child)));
      }
      // The loop covers direct children only, so the segments inside the duration control are
      // walked separately. They are toggle buttons, which are GtkButtons, so the plain label call
      // works on them.
      if (std::string(gtk_widget_get_name(child)) == "access-duration") {
        nlohmann::json segments = nlohmann::json::array();
        for (GtkWidget* segment = gtk_widget_get_first_child(child); segment;
             segment = gtk_widget_get_next_sibling(segment))
          segments.push_back({{"text", gtk_button_get_label(GTK_BUTTON(segment))},
                              {"enabled", bool(gtk_widget_get_sensitive(segment))},
                              {"on", bool(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(segment)))}});
        entry["segments"] = segments;
      }
      out.push_back(entry);
    }
    return out;
  };
  return {{"list", widgets(list_)},
          {"detail", widgets(detail_)},
          {"actions", widgets(actions_)},
          {"status", status_ ? gtk_label_get_text(status_) : ""},
          {"visible", visible()},
          // The size that closing would keep, as this window last took it from the window manager.
          {"size", {window_ ? gtk_widget_get_width(GTK_WIDGET(window_)) : 0,
                    window_ ? gtk_widget_get_height(GTK_WIDGET(window_)) : 0}}};
}

}  // namespace qel::app::owner::access
