// The "•••" options menu: reopen a closed tab, cancel downloads, allow page dialogs again,
// inspection of the tab in view, and the page in the person's default browser.
#include <string_view>

#include "app/browser/page_dialogs.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"
#include "app/logic/browser_allowed.h"

namespace qel::app::browser {
namespace {

constexpr std::string_view STATUS_INSPECTION_ENABLED =
    "Inspection enabled for this tab. Right-click the page and choose Inspect Element. Use Web Inspector for DOM, "
    "console and network details.";
constexpr std::string_view STATUS_INSPECTION_DISABLED = "Inspection disabled for this tab";

struct Item {
  const char* title;
  const char* action;
  void (BrowserPane::*run)();
};

bool is_menu_row(GtkWidget* widget) {
  return std::string_view(gtk_widget_get_css_name(widget)) == "modelbutton";
}

void each_menu_row(GtkWidget* widget, void (*run)(GtkWidget* row)) {
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (is_menu_row(child))
      run(child);
    else
      each_menu_row(child, run);
  }
}

// GTK gives the first row of a menu the keys as the menu pops up, and draws the row that has
// them as chosen: the menu takes the keys itself instead, so that it pops up with no row chosen
// and Enter chooses nothing. A row chooses itself when the keys reach it (the arrow keys), or
// when the pointer moves onto it, as GTK does.
void choose_when_the_keys_arrive(GtkWidget* row) {
  GtkEventController* keys = gtk_event_controller_focus_new();
  g_signal_connect(keys, "enter", G_CALLBACK(+[](GtkEventControllerFocus* keys, gpointer) {
                     gtk_widget_set_state_flags(
                         gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(keys)),
                         GTK_STATE_FLAG_SELECTED, FALSE);
                   }),
                   nullptr);
  gtk_widget_add_controller(row, keys);
}

void pop_up_with_no_row_chosen(GtkWidget* popover) {
  gtk_widget_set_focusable(popover, TRUE);
  g_signal_connect_after(popover, "show", G_CALLBACK(+[](GtkWidget* popover, gpointer) {
                           each_menu_row(popover, [](GtkWidget* row) {
                             gtk_widget_unset_state_flags(row, GTK_STATE_FLAG_SELECTED);
                           });
                           gtk_widget_grab_focus(popover);
                         }),
                         nullptr);
}

// The rows are made from the menu each time it pops up. A row follows its action's state through
// the widgets above it, and once the pane has moved to another window (detached, docked) GTK 4.8
// leaves the rows it made before with their actions gone: greyed out, though the look does not
// show it, so that no row lights up under the pointer or the keys and a click runs nothing and
// leaves the menu open. Rows made where the menu now is find their actions.
void make_rows(GtkMenuButton* button, gpointer) {
  GtkPopoverMenu* popover = GTK_POPOVER_MENU(gtk_menu_button_get_popover(button));
  GMenuModel* menu = G_MENU_MODEL(g_object_ref(gtk_popover_menu_get_menu_model(popover)));
  gtk_popover_menu_set_menu_model(popover, nullptr);
  gtk_popover_menu_set_menu_model(popover, menu);
  g_object_unref(menu);
  each_menu_row(GTK_WIDGET(popover), choose_when_the_keys_arrive);
}

}  // namespace

// The menu's actions live in the "browser" group of the pane's root, so the popover (and the
// window tests) reach them by name.
GtkWidget* BrowserPane::options_button() {
  static constexpr Item items[] = {
      {"Reopen closed tab", "reopen-tab", &BrowserPane::reopen_tab},
      {"Cancel downloads", "cancel-downloads", &BrowserPane::cancel_downloads},
      {"Allow page dialogs again", "reset-dialogs", &BrowserPane::reset_dialogs},
      {"Toggle inspection for this tab", "toggle-inspection", &BrowserPane::toggle_inspection},
      {"Open this page in default browser", "open-external", &BrowserPane::open_external},
  };
  GSimpleActionGroup* group = g_simple_action_group_new();
  GMenu* menu = g_menu_new();
  for (const Item& item : items) {
    GSimpleAction* action = g_simple_action_new(item.action, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, BrowserPane* self) {
                       for (const Item& item : items)
                         if (std::string_view(item.action) == g_action_get_name(G_ACTION(action))) (self->*item.run)();
                     }), this);
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
    g_object_unref(action);
    g_menu_append(menu, item.title, (std::string("browser.") + item.action).c_str());
  }
  gtk_widget_insert_action_group(root_, "browser", G_ACTION_GROUP(group));
  g_object_unref(group);

  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_label(GTK_MENU_BUTTON(button), "\u2022\u2022\u2022");
  gtk_menu_button_set_always_show_arrow(GTK_MENU_BUTTON(button), FALSE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, "Browser options", -1);
  gtk_widget_set_tooltip_text(button, "Browser options");
  GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(menu));
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  gtk_widget_set_halign(popover, GTK_ALIGN_START);
  pop_up_with_no_row_chosen(popover);
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(button), popover);
  gtk_menu_button_set_create_popup_func(GTK_MENU_BUTTON(button), make_rows, nullptr, nullptr);
  g_object_unref(menu);
  return button;
}

void BrowserPane::reopen_tab() {
  if (!rules_ || !list_.reopen()) return;
  show_selected();
}

void BrowserPane::reset_dialogs() {
  Tab* tab = list_.selected();
  if (!tab) return;
  tab->dialogs = {};
  set_status(STATUS_DIALOGS_ENABLED);
}

void BrowserPane::toggle_inspection() {
  WebKitWebView* view = selected_live_view();
  if (!view) return;  // a sleeping tab has no page to inspect
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const bool inspectable = !webkit_settings_get_enable_developer_extras(settings);
  webkit_settings_set_enable_developer_extras(settings, inspectable);
  set_status(inspectable ? STATUS_INSPECTION_ENABLED : STATUS_INSPECTION_DISABLED);
}

void BrowserPane::open_external() {
  Tab* tab = list_.selected();
  if (!tab || !tab->url || !browser_allowed(*tab->url)) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(tab->url->c_str(), nullptr, &error)) {
    g_warning("default browser: %s", error->message);
    g_error_free(error);
  }
}

}  // namespace qel::app::browser
