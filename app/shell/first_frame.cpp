#include "app/shell/first_frame.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

#include <cstdio>

#include "app/shell/position_hints.h"
#include "app/shell/window_frame.h"

namespace qel::app {
namespace {

constexpr const char* GROUND_CLASS = "qel-workspace-ground";

struct X11Window {
  Display* display;
  Window id;
};

std::optional<X11Window> x11_window(GtkWidget* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  return X11Window{gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                   gdk_x11_surface_get_xid(surface)};
}

// The ground as a pixel of the window's visual; opaque where the visual has an alpha channel
// (GTK's windows are 32-bit).
unsigned long ground_pixel(const X11Window& x) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x.display, x.id, &attributes) || !attributes.visual) return 0;
  const Visual* visual = attributes.visual;
  const auto channel = [](unsigned long mask, unsigned value) {
    if (!mask) return 0UL;
    const int shift = __builtin_ctzl(mask);
    const unsigned long most = mask >> shift;
    return ((value * most + 127) / 255) << shift;
  };
  unsigned long pixel = channel(visual->red_mask, (WORKSPACE_GROUND >> 16) & 0xff) |
                        channel(visual->green_mask, (WORKSPACE_GROUND >> 8) & 0xff) |
                        channel(visual->blue_mask, WORKSPACE_GROUND & 0xff);
  if (attributes.depth == 32)
    pixel |= ~(visual->red_mask | visual->green_mask | visual->blue_mask) & 0xffffffffUL;
  return pixel;
}

void paint_ground_first(GtkWidget* window, gpointer) {
#ifdef QEL_APP_TEST_HOOKS
  // Test builds only: says when GTK has drawn the window's first frame, by the window's title.
  GdkFrameClock* clock = gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(window)));
  g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer title) {
        g_printerr("test: first frame %s\n", static_cast<char*>(title));
        g_signal_handlers_disconnect_by_data(clock, title);
      }),
      g_strdup(gtk_window_get_title(GTK_WINDOW(window)) ? gtk_window_get_title(GTK_WINDOW(window))
                                                        : ""),
      +[](gpointer title, GClosure*) { g_free(title); }, GConnectFlags(0));
#endif
  const auto x = x11_window(window);
  if (!x) return;
  XSetWindowBackground(x->display, x->id, ground_pixel(*x));
}

void install_ground_style() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  char rule[96];
  std::snprintf(rule, sizeof rule, "window.%s { background-color: #%06x; }", GROUND_CLASS,
                WORKSPACE_GROUND);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

struct Placement {
  GtkWindow* window;
  GtkWindow* framed_like;
  std::function<std::optional<Rect>(const Rect&, const Rect&)> frame;
};

void place(GdkSurface* surface, const Placement& placement) {
  if (!GDK_IS_X11_SURFACE(surface)) return;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const Window id = gdk_x11_surface_get_xid(surface);
  // The size GTK gives the window as it maps it: the X window may not have it yet.
  int width = 0, height = 0;
  gtk_window_get_default_size(placement.window, &width, &height);
  const Rect borders = (placement.framed_like ? frame_borders(placement.framed_like) : std::nullopt)
                           .value_or(Rect{});
  const auto frame = placement.frame(borders, Rect{0, 0, double(width), double(height)});
  if (!frame) return;
  // A reparenting window manager puts the frame's corner where a window of the default
  // (north-west) gravity asks to be; the program's and the user's position flags, kept in every
  // write of the hints until it has managed the window, make it keep that place rather than
  // choose one.
  XMoveWindow(display, id, int(frame->x), int(frame->y));
  keep_position_until_managed(gdk_surface_get_display(surface), id, int(frame->x), int(frame->y));
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  if (hints) {
    XGetWMNormalHints(display, id, hints, &supplied);
    XSetWMNormalHints(display, id, hints);
    XFree(hints);
  }
}

// GTK reports the surface mapped while it presents it, before it asks the X server to map it.
void place_as_mapped(GdkSurface* surface, GParamSpec*, gpointer data) {
  if (!gdk_surface_get_mapped(surface)) return;
  place(surface, *static_cast<const Placement*>(data));
  // Once only: a window shown again keeps the place it had. (This frees the placement.)
  g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(place_as_mapped), data);
}

}  // namespace

void use_workspace_ground(GtkWindow* window) {
  install_ground_style();
  gtk_widget_add_css_class(GTK_WIDGET(window), GROUND_CLASS);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) paint_ground_first(GTK_WIDGET(window), nullptr);
  g_signal_connect(window, "realize", G_CALLBACK(paint_ground_first), nullptr);
}

void place_before_mapping(
    GtkWindow* window, GtkWindow* framed_like,
    std::function<std::optional<Rect>(const Rect& borders, const Rect& client)> frame) {
  gtk_widget_realize(GTK_WIDGET(window));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
  auto* placement = new Placement{window, framed_like, std::move(frame)};
  if (framed_like)
    g_object_add_weak_pointer(G_OBJECT(framed_like),
                              reinterpret_cast<gpointer*>(&placement->framed_like));
  g_signal_connect_data(
      surface, "notify::mapped", G_CALLBACK(place_as_mapped), placement,
      +[](gpointer data, GClosure*) {
        auto* placement = static_cast<Placement*>(data);
        if (placement->framed_like)
          g_object_remove_weak_pointer(G_OBJECT(placement->framed_like),
                                       reinterpret_cast<gpointer*>(&placement->framed_like));
        delete placement;
      },
      GConnectFlags(0));
}

}  // namespace qel::app
