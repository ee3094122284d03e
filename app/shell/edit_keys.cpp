// The Edit menu's keys, taken by each window of the application before its focused view sees
// them, so that Copy, Paste and Select All act where the person types: the main window, a
// pop-out tile, the panel, the browser's own window. A paste into a workspace page is the one
// exception: its key goes on to the page, behind the keys typed before it (the view passes keys
// to its page one at a time), and the page asks for the paste while it handles the key, before
// the view passes on the next one; a paste run at once would overtake keys still on their way.
#include <webkit/webkit.h>

#include <algorithm>

#include "app/logic/menu.h"
#include "app/shell/application.h"

namespace qel::app {
namespace {

// Paste keys that went to a workspace view's page and that its page has not asked for yet.
constexpr const char* PASTE_KEYS = "qel-paste-keys";
// What the web-process extension sends when the page's qelPaste handler is posted to.
constexpr const char* PAGE_ASKS_PASTE = "qel-paste";

bool workspace(ViewRole role) {
  return role == ViewRole::main || role == ViewRole::tile || role == ViewRole::panel;
}

guint paste_keys(WebKitWebView* view) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), PASTE_KEYS));
}

void set_paste_keys(WebKitWebView* view, guint count) {
  g_object_set_data(G_OBJECT(view), PASTE_KEYS, GUINT_TO_POINTER(count));
}

// The workspace view that has the window's focus, if any.
WebKitWebView* focused_workspace_view(GtkWindow* window, const Application& application) {
  GtkWidget* focus = gtk_window_get_focus(window);
  GtkWidget* view = focus ? gtk_widget_get_ancestor(focus, WEBKIT_TYPE_WEB_VIEW) : nullptr;
  if (!view || !workspace(application.role_of(WEBKIT_WEB_VIEW(view)))) return nullptr;
  return WEBKIT_WEB_VIEW(view);
}

// The key pressed is `wanted` (a lower-case letter): by its value, or, where the layout in use
// gives no Latin letter, by the letter that the same physical key gives in another layout, as
// terminals take their keys under any layout.
bool same_key(GtkWidget* widget, guint keyval, guint keycode, guint wanted) {
  if (gdk_keyval_to_lower(keyval) == wanted) return true;
  const gunichar typed = gdk_keyval_to_unicode(keyval);
  if (typed != 0 && typed < 0x80) return false;
  GdkKeymapKey* keys = nullptr;
  guint* values = nullptr;
  int count = 0;
  if (!gdk_display_map_keycode(gtk_widget_get_display(widget), keycode, &keys, &values, &count))
    return false;
  const bool found = std::any_of(values, values + count,
                                 [&](guint value) { return gdk_keyval_to_lower(value) == wanted; });
  g_free(keys);
  g_free(values);
  return found;
}

gboolean key_pressed(GtkEventControllerKey* controller, guint keyval, guint keycode,
                     GdkModifierType state, gpointer data) {
  auto& application = *static_cast<Application*>(data);
  auto* window = GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
  const auto modifiers = GdkModifierType(state & gtk_accelerator_get_default_mod_mask());
  for (const auto& item : MENU_ITEMS) {
    if (item.menu != EDIT_MENU || item.accelerator.empty()) continue;
    guint key = 0;
    GdkModifierType wanted{};
    if (!gtk_accelerator_parse(std::string(item.accelerator).c_str(), &key, &wanted)) continue;
    if (modifiers != wanted || !same_key(GTK_WIDGET(window), keyval, keycode, key)) continue;
    if (item.action == "paste") {
      if (WebKitWebView* view = focused_workspace_view(window, application)) {
        // A view that holds its keys for a page not ready yet holds the paste among them.
        if (hold_paste_until_page(view)) return TRUE;
        set_paste_keys(view, paste_keys(view) + 1);
        return FALSE;  // on to the page, in its place
      }
    }
    application.edit_command(window, item.action);
    return TRUE;
  }
  return FALSE;
}

// Only for a paste key that the page was given: a page pastes nothing of its own accord.
gboolean page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), PAGE_ASKS_PASTE) != 0) return FALSE;
  const auto& application = *static_cast<Application*>(data);
  const guint keys = paste_keys(view);
  if (keys == 0 || !workspace(application.role_of(view))) return TRUE;
  set_paste_keys(view, keys - 1);
  webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  return TRUE;
}

}  // namespace

void watch_edit_keys(Application& application) {
  g_signal_connect(application.gtk(), "window-added",
                   G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer data) {
                     GtkEventController* keys = gtk_event_controller_key_new();
                     gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
                     g_signal_connect(keys, "key-pressed", G_CALLBACK(key_pressed), data);
                     gtk_widget_add_controller(GTK_WIDGET(window), keys);
                   }),
                   &application);
}

void take_paste_requests(WebKitWebView* view, Application& application) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(page_message), &application);
  // A new page was given none of the keys its view had.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) set_paste_keys(view, 0);
                   }),
                   nullptr);
}

}  // namespace qel::app
