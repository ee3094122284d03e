// The Mini Bridge panel's window: a floating utility window with its own web view that shares
// the main view's network session, and the main window's minimize and restore.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <webkit/webkit.h>

#include <algorithm>

#include "app/logic/defaults.h"
#include "app/logic/panel.h"
#include "app/shell/application.h"
#include "app/shell/first_frame.h"
#include "app/shell/window_frame.h"

namespace qel::app {
namespace {

std::optional<std::pair<Display*, Window>> x11(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  return std::make_pair(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                        gdk_x11_surface_get_xid(surface));
}

// Before mapping: a utility window, which window managers keep small and off the task list.
void mark_utility(GtkWidget* window, gpointer) {
  const auto x = x11(GTK_WINDOW(window));
  if (!x) return;
  const auto [display, id] = *x;
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  XChangeProperty(display, id, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&utility), 1);
}

// Once mapped: floating above other windows, asked of the window manager.
void keep_above(GtkWindow* window) {
  const auto x = x11(window);
  if (!x) return;
  const auto [display, id] = *x;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // add
  event.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace

void Application::create_panel(const std::string& url) {
  panel_web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                            webkit_web_view_get_network_session(web_), nullptr));
  connect_view_signals(panel_web_, *this);
  GtkWidget* panel = gtk_window_new();
  panel_ = GTK_WINDOW(panel);
  gtk_window_set_application(panel_, application_);
  gtk_window_set_title(panel_, std::string(PANEL_TITLE).c_str());
  gtk_window_set_default_size(panel_, PANEL_WIDTH, PANEL_HEIGHT);
  gtk_widget_set_size_request(panel, 280, 180);
  gtk_window_set_hide_on_close(panel_, TRUE);  // closing hides it; its page keeps running
  gtk_window_set_child(panel_, GTK_WIDGET(panel_web_));
  // The workspace's ground shows through until the page paints.
  use_workspace_ground(panel_);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(panel_web_, &transparent);
  g_signal_connect(panel, "realize", G_CALLBACK(mark_utility), nullptr);
  // Where it stays from its first frame on, at its saved size (placed again once framed, see
  // present_panel).
  if (const auto saved = saved_panel_frame())
    if (const auto borders = frame_borders(window_))
      gtk_window_set_default_size(panel_, std::max(280, int(saved->width - borders->width)),
                                  std::max(180, int(saved->height - borders->height)));
  place_before_mapping(panel_, window_,
                       [this](const Rect& borders, const Rect& client) -> std::optional<Rect> {
                         return first_panel_frame(borders, client);
                       });
  g_signal_connect(panel, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     static_cast<Application*>(self)->save_panel_frame();
                     return FALSE;
                   }), this);
  g_signal_connect(panel, "notify::visible", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<Application*>(self)->quit_when_nothing_visible();
                   }), this);
  webkit_web_view_load_uri(panel_web_, url.c_str());
  present_panel();
}

void Application::present_panel() {
  if (!panel_) return;
  gtk_window_present(panel_);
  // Asked at once: the window manager reads the map request first, on the same connection, so
  // the panel floats from its first frame on (window managers forget it while it is hidden).
  keep_above(panel_);
  if (panel_placed_ || panel_place_pending_) return;
  // Placed once the window manager has framed it (a fixed wait missed it on a busy machine):
  // the saved frame, else beside the main window's top-right corner.
  panel_place_pending_ = true;
  when_framed(
      panel_,
      [this](const Rect& current) {
        panel_place_pending_ = false;
        keep_above(panel_);  // for window managers that took the first request too early
        panel_placed_ = true;
        // Where it was mapped, unless the window manager's borders of the panel differ.
        const auto borders = frame_borders(panel_);
        const Rect client{0, 0, current.width - (borders ? borders->width : 0),
                          current.height - (borders ? borders->height : 0)};
        if (const auto place = first_panel_frame(borders.value_or(Rect{}), client); place && *place != current)
          set_outer_frame(panel_, *place);
      },
      [this] { panel_place_pending_ = false; });  // hidden meanwhile: placed at the next show
}

std::optional<Rect> Application::saved_panel_frame() const {
  const auto text = Defaults(Defaults::default_file()).string(std::string(PANEL_FRAME_KEY));
  return text ? usable_saved_frame(*text, monitor_rectangles()) : std::nullopt;
}

// The saved frame, else beside the main window's top-right corner, as the main window was last
// shown (a minimize brings the panel).
std::optional<Rect> Application::first_panel_frame(const Rect& borders, const Rect& client) const {
  if (const auto saved = saved_panel_frame()) return saved;
  const auto main = minimized_ ? shown_main_frame_ : outer_frame(window_);
  if (!main) return std::nullopt;
  return default_panel_frame(*main, client.width + borders.width, client.height + borders.height);
}

void Application::hide_panel() {
  if (!panel_) return;
  save_panel_frame();
  gtk_widget_set_visible(GTK_WIDGET(panel_), FALSE);
}

void Application::save_panel_frame() {
  if (!panel_ || !gtk_widget_get_mapped(GTK_WIDGET(panel_))) return;
  if (const auto frame = outer_frame(panel_))
    Defaults(Defaults::default_file()).set_string(std::string(PANEL_FRAME_KEY), format_saved_frame(*frame, Rect{}));
}

// A broadcast signal on the session bus: the application id and {"state": ...}. No bus or no
// application id: nothing is sent.
void Application::post_window_state(const std::string& state) {
  if (!info_.identifier) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (!bus) return;
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "state", g_variant_new_string(state.c_str()));
  g_dbus_connection_emit_signal(bus, nullptr, std::string(WINDOW_STATE_PATH).c_str(),
                                std::string(WINDOW_STATE_INTERFACE).c_str(),
                                std::string(WINDOW_STATE_MEMBER).c_str(),
                                g_variant_new("(sa{sv})", info_.identifier->c_str(), &details), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void Application::watch_minimize() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  // The frame the main window last had on screen, for the panel that a minimize brings: by the
  // time GTK reports the window minimized, the window manager may already be animating its frame
  // away towards its icon, so the frame is never read once minimizing has begun.
  // Notices are often read late, on a busy machine after the window manager has begun to
  // minimize the window: the frame a notice tells is taken as it is, and the frame is read
  // afresh only while the window is still shown.
  on_frame_change(window_, [this](std::optional<Rect> told) {
    if (minimized_) return;
    if (!told) told = shown_outer_frame(window_);
    if (told) shown_main_frame_ = told;
  });
  g_signal_connect(surface, "notify::state", G_CALLBACK(+[](GdkToplevel* toplevel, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Application*>(data);
                     const bool minimized = gdk_toplevel_get_state(toplevel) & GDK_TOPLEVEL_STATE_MINIMIZED;
                     if (minimized == self->minimized_) return;
                     self->minimized_ = minimized;
                     self->shell_.main_window_minimized(minimized);
                   }), this);
}

}  // namespace qel::app
