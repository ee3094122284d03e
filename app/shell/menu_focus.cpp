// Where the keys were before a menu opened. A menu takes the keys of its window while it is
// open, and the menu bar lies only in the main window: a command chosen in it acts on the view
// that had the keys before, in whichever window of the application the person typed last (a
// pop-out tile, the panel, the browser's own window), and gives the keys back to it.
//
// Each window remembers its last focus outside a menu. The application remembers the window the
// keys went to: the one the person typed or clicked in last. A window that becomes active does
// not take them until the person's first key or click in it, so that a click that activates the
// main window on its menu bar leaves them where they were.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "app/shell/application.h"
// After the headers above: Xlib names a macro Status.
#include <gdk/x11/gdkx.h>

namespace qel::app {
namespace {

constexpr const char* KEYS_WIDGET = "qel-keys-widget";
constexpr const char* KEYS_WINDOW = "qel-keys-window";

bool in_menu(GtkWidget* widget) {
  return gtk_widget_get_ancestor(widget, GTK_TYPE_POPOVER) ||
         gtk_widget_get_ancestor(widget, GTK_TYPE_POPOVER_MENU_BAR);
}

// A weak reference kept on `owner` under `key`, made on first use.
GWeakRef* weak_ref(GObject* owner, const char* key) {
  auto* ref = static_cast<GWeakRef*>(g_object_get_data(owner, key));
  if (!ref) {
    ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, nullptr);
    g_object_set_data_full(
        owner, key, ref, +[](gpointer data) {
          g_weak_ref_clear(static_cast<GWeakRef*>(data));
          g_free(data);
        });
  }
  return ref;
}

void remember_focus(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus && !in_menu(focus)) g_weak_ref_set(weak_ref(G_OBJECT(window), KEYS_WIDGET), focus);
}

void keys_go_to(GtkApplication* application, GtkWindow* window) {
  g_weak_ref_set(weak_ref(G_OBJECT(application), KEYS_WINDOW), window);
}

// The widget under a press, in the window's own coordinates.
GtkWidget* pressed_widget(GtkGesture* gesture) {
  GtkWidget* window = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  double x = 0, y = 0;
  if (!gtk_gesture_get_point(gesture, gtk_gesture_get_last_updated_sequence(gesture), &x, &y))
    return nullptr;
  return gtk_widget_pick(window, x, y, GTK_PICK_DEFAULT);
}

void follow_window(GtkApplication* application, GtkWindow* window) {
  remember_focus(window);
  g_signal_connect(
      window, "notify::focus-widget",
      G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer) { remember_focus(window); }),
      nullptr);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey* keys, guint, guint, GdkModifierType,
                                  gpointer application) -> gboolean {
                     GtkWidget* window =
                         gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(keys));
                     GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
                     if (!focus || !in_menu(focus))
                       keys_go_to(GTK_APPLICATION(application), GTK_WINDOW(window));
                     return FALSE;
                   }),
                   application);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  GtkGesture* clicks = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(clicks), GTK_PHASE_CAPTURE);
  g_signal_connect(
      clicks, "pressed",
      G_CALLBACK(+[](GtkGestureClick* clicks, int, double, double, gpointer application) {
        auto* window = GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(clicks)));
        // A press in a menu, which pops up in a surface of its own, or on the menu bar.
        GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(clicks));
        if (event && gdk_event_get_surface(event) != gtk_native_get_surface(GTK_NATIVE(window)))
          return;
        GtkWidget* pressed = pressed_widget(GTK_GESTURE(clicks));
        if (pressed && in_menu(pressed)) return;
        keys_go_to(GTK_APPLICATION(application), window);
      }),
      application);
  gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(clicks));
}

// An Edit command chosen in a menu, for the view that had the keys before it opened.
struct PendingEdit {
  Application* application;
  std::string action;
  GWeakRef window;
  GWeakRef widget;
  int waits = 0;  // for the menu to close
};

void finish(PendingEdit* pending) {
  auto* window = GTK_WINDOW(g_weak_ref_get(&pending->window));
  if (window) {
    pending->application->edit_command(window, pending->action);
    g_object_unref(window);
  }
  g_weak_ref_clear(&pending->window);
  g_weak_ref_clear(&pending->widget);
  delete pending;
}

// A page has the keys once its document has the focus, which its view passes on to it a moment
// after the view takes it back; an Edit command before that finds nothing focused to act on.
constexpr const char* PAGE_HAS_THE_FOCUS =
    "if (document.hasFocus()) return true;"
    "return new Promise((done) => {"
    "  addEventListener('focus', () => done(true), { once: true, capture: true });"
    "  setTimeout(() => done(document.hasFocus()), 1000);"
    "});";

// Back to the front with the keys. The window manager gives them only to a request newer than
// the person's last click, the one on the menu: asked with the present time, not with none.
void present_now(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface && GDK_IS_X11_SURFACE(surface))
    gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
  else
    gtk_window_present(window);
}

// A menu of the window is still shown (it closes after its item has run).
bool menu_shown(GtkWidget* widget) {
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    if ((GTK_IS_POPOVER(child) && gtk_widget_get_mapped(child)) || menu_shown(child)) return true;
  }
  return false;
}

bool any_menu_shown(GtkApplication* application) {
  for (GList* window = gtk_application_get_windows(application); window; window = window->next)
    if (menu_shown(GTK_WIDGET(window->data))) return true;
  return false;
}

gboolean give_keys_back(gpointer data) {
  auto* pending = static_cast<PendingEdit*>(data);
  // The menu gives its window's focus to the menu bar as it closes: only after that.
  if (any_menu_shown(pending->application->gtk()) && pending->waits++ < 100) {
    g_timeout_add(10, give_keys_back, pending);
    return G_SOURCE_REMOVE;
  }
  auto* window = GTK_WINDOW(g_weak_ref_get(&pending->window));
  auto* widget = GTK_WIDGET(g_weak_ref_get(&pending->widget));
  GtkWidget* view = nullptr;
  if (window) {
    if (!gtk_window_is_active(window)) present_now(window);
    if (widget && gtk_widget_get_root(widget) == GTK_ROOT(window)) gtk_widget_grab_focus(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    view = focus ? gtk_widget_get_ancestor(focus, WEBKIT_TYPE_WEB_VIEW) : nullptr;
  }
  g_clear_object(&widget);
  g_clear_object(&window);
  if (!view) {
    finish(pending);
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), PAGE_HAS_THE_FOCUS, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        finish(static_cast<PendingEdit*>(data));
      },
      pending);
  return G_SOURCE_REMOVE;
}

}  // namespace

void follow_keys(Application& application) {
  g_signal_connect(application.gtk(), "window-added",
                   G_CALLBACK(+[](GtkApplication* application, GtkWindow* window, gpointer) {
                     follow_window(application, window);
                   }),
                   nullptr);
}

void edit_where_the_keys_were(Application& application, std::string_view action) {
  GtkApplication* gtk = application.gtk();
  GtkWindow* window = GTK_WINDOW(g_weak_ref_get(weak_ref(G_OBJECT(gtk), KEYS_WINDOW)));
  if (window && !gtk_widget_get_visible(GTK_WIDGET(window))) g_clear_object(&window);
  if (!window && application.active_window())
    window = GTK_WINDOW(g_object_ref(application.active_window()));
  if (!window) return;
  auto* pending = new PendingEdit{&application, std::string(action), {}, {}, 0};
  g_weak_ref_init(&pending->window, window);
  auto* widget = static_cast<GObject*>(g_weak_ref_get(weak_ref(G_OBJECT(window), KEYS_WIDGET)));
  g_weak_ref_init(&pending->widget, widget);
  if (widget) g_object_unref(widget);
  g_object_unref(window);
  // Once the menu has closed (the menu's window then has no focus left to give), before any key
  // typed after it is taken.
  g_idle_add_full(G_PRIORITY_HIGH, give_keys_back, pending, nullptr);
}

}  // namespace qel::app
