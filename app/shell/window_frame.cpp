/*
 * Asks the X server directly for a window's geometry and borders, and sends it requests to move or
 * resize. A GtkWindow is first turned into its display and window id; without an X11 surface,
 * which also means before the window is realized, reads give nullopt and moves do nothing. Client
 * geometry becomes outer geometry by adding the borders, and no geometry is kept between calls.
 * Centring waits through the polling of when_framed, whose callback measures with outer_frame and
 * then moves the window.
 */
#include "app/shell/window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

namespace qel::app {
namespace {

// Both values are borrowed from GDK: the display is not closed here, and the id is good only while
// the surface lives.
struct X11Window {
  Display* display = nullptr;
  Window id = 0;
};

std::optional<X11Window> x11_window(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  return X11Window{gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                   gdk_x11_surface_get_xid(surface)};
}

// left, right, top, bottom; zeros when the window manager set none.
std::array<long, 4> frame_extents(const X11Window& x) {
  std::array<long, 4> extents{0, 0, 0, 0};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(x.display, "_NET_FRAME_EXTENTS", False);
  // A window without the property still gives Success, with type None, so type, format and count
  // are checked before the data is read as four borders.
  if (XGetWindowProperty(x.display, x.id, property, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 4) {
    // Xlib hands over format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, so
    // reading it as 32-bit integers would mix up the borders.
    const auto* values = reinterpret_cast<const long*>(data);
    for (int i = 0; i < 4; ++i) extents[i] = values[i];
  }
  if (data) XFree(data);
  return extents;
}

}  // namespace

std::optional<Rect> outer_frame(GtkWindow* window) {
  const auto x = x11_window(window);
  if (!x) return std::nullopt;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x->display, x->id, &attributes)) return std::nullopt;
  int root_x = 0, root_y = 0;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, which is the window manager's frame
  // once it has reparented the window. Translating the client's origin gives its place on the root
  // window.
  XTranslateCoordinates(x->display, x->id, attributes.root, 0, 0, &root_x, &root_y, &child);
  const auto [left, right, top, bottom] = frame_extents(*x);
  // A client at 105,130 of 800x600 with borders 5, 5, 30, 5 gives a frame at 100,100 of 810x635.
  return Rect{double(root_x - left), double(root_y - top), double(attributes.width + left + right),
              double(attributes.height + top + bottom)};
}

std::optional<Rect> shown_outer_frame(GtkWindow* window) {
  const auto x = x11_window(window);
  if (!x) return std::nullopt;
  // Each call asks the server afresh. IsViewable also needs the ancestors to be mapped, so a
  // client inside an unmapped frame does not count as shown.
  const auto viewable = [&x] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x->display, x->id, &attributes) && attributes.map_state == IsViewable;
  };
  if (!viewable()) return std::nullopt;
  auto frame = outer_frame(window);
  if (!viewable()) return std::nullopt;
  return frame;
}

void on_frame_change(GtkWindow* window, std::function<void(std::optional<Rect> told)> changed) {
  const auto x = x11_window(window);
  if (!x) return;
  struct Watch {
    X11Window window;
    Atom extents;
    std::function<void(std::optional<Rect>)> changed;
  };
  // The handler's closure owns the watch and deletes it when the handler is disconnected.
  auto* watch = new Watch{*x, XInternAtom(x->display, "_NET_FRAME_EXTENTS", False), std::move(changed)};
  // Seen before GDK translates the event; GDK still gets every one.
  g_signal_connect_data(
      gdk_surface_get_display(gtk_native_get_surface(GTK_NATIVE(window))), "xevent",
      G_CALLBACK((+[](GdkX11Display*, gpointer data, gpointer user) -> gboolean {
        const auto* event = static_cast<const XEvent*>(data);
        const auto* watch = static_cast<const Watch*>(user);
        // The signal belongs to the display, so events of other windows come through here too.
        if (event->xany.window != watch->window.id) return FALSE;
        if (event->type == ConfigureNotify && event->xconfigure.send_event) {
          // The window manager's notice: the client area's place on the screen, and its size.
          const auto& told = event->xconfigure;
          const auto [left, right, top, bottom] = frame_extents(watch->window);
          watch->changed(Rect{double(told.x - left), double(told.y - top), double(told.width + left + right),
                              double(told.height + top + bottom)});
        } else if (event->type == ConfigureNotify ||
                   (event->type == PropertyNotify && event->xproperty.atom == watch->extents)) {
          // The server's own ConfigureNotify is relative to the parent, and a border change
          // carries no place at all, so the receiver is told nothing it could mistake for a screen
          // position.
          watch->changed(std::nullopt);
        }
        return FALSE;
      })),
      watch, +[](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
}

void set_outer_frame(GtkWindow* window, const Rect& frame) {
  const auto x = x11_window(window);
  if (!x) return;
  const auto [left, right, top, bottom] = frame_extents(*x);
  // X refuses a zero size, and a negative one would turn huge as unsigned: a frame 8 wide with
  // borders 5 and 5 gives -2, raised to 1.
  const int width = std::max(1, int(frame.width) - int(left + right));
  const int height = std::max(1, int(frame.height) - int(top + bottom));
  // With the default north-west gravity a reparenting window manager puts the frame's corner
  // where the client is asked to go.
  XMoveResizeWindow(x->display, x->id, int(frame.x), int(frame.y), unsigned(width), unsigned(height));
  // Sends the buffered request now but does not wait for it to be carried out, so a read straight
  // after may still give the old place.
  XFlush(x->display);
}

// Only width and height carry meaning. Zeros mean no borders are set; nullopt means there is no
// X11 surface.
std::optional<Rect> frame_borders(GtkWindow* window) {
  const auto x = x11_window(window);
  if (!x) return std::nullopt;
  const auto [left, right, top, bottom] = frame_extents(*x);
  return Rect{0, 0, double(left + right), double(top + bottom)};
}

void move_outer_frame(GtkWindow* window, double x_position, double y_position) {
  const auto x = x11_window(window);
  if (!x) return;
  XMoveWindow(x->display, x->id, int(x_position), int(y_position));
  XFlush(x->display);
}

std::vector<Rect> monitor_rectangles() {
  std::vector<Rect> rectangles;
  GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    rectangles.push_back(Rect{double(geometry.x), double(geometry.y), double(geometry.width),
                              double(geometry.height)});
    // The list model returned a new reference, released here once the geometry is copied.
    g_object_unref(monitor);
  }
  return rectangles;
}

// Whether the window is mapped and the window manager has framed and shown it.
static bool framed_by_window_manager(GtkWindow* window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
  const auto x = x11_window(window);
  if (!x) return false;
  // A window manager maps a new window itself, once it has placed it and drawn its frame.
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x->display, x->id, &attributes) || attributes.map_state != IsViewable) return false;
  const auto [left, right, top, bottom] = frame_extents(*x);
  // One border above zero is enough. A borderless window never passes, and is left to the time
  // limit in when_framed.
  return left + right + top + bottom > 0;
}

// Neither callback runs inside this call: the first check comes 20 ms later. The pending record
// holds a reference to the window until the timer source is removed.
void when_framed(GtkWindow* window, std::function<void(const Rect& frame)> task, std::function<void()> not_shown) {
  struct Pending {
    GtkWindow* window;
    std::function<void(const Rect&)> task;
    std::function<void()> not_shown;
    int polls = 0;
  };
  // Polled rather than waited for once: how long a window manager takes to frame a window grows
  // with the machine's load, and a frame read before it places the window is moved again by it.
  constexpr guint interval_ms = 20;
  // 5000 / 20 gives 250 polls; the 250th failing one stops the wait.
  constexpr int most_polls = 5000 / interval_ms;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval_ms,
      +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(pending->window));
        // Another backend can never pass the check, so it ends at the first poll. A missing
        // surface may still come, so that keeps waiting.
        const bool elsewhere = surface && !GDK_IS_X11_SURFACE(surface);
        // At most 5 s: a window manager that draws no border gets the window all the same.
        if (!elsewhere && !framed_by_window_manager(pending->window) && ++pending->polls < most_polls)
          return G_SOURCE_CONTINUE;
        const auto frame = gtk_widget_get_mapped(GTK_WIDGET(pending->window)) ? outer_frame(pending->window)
                                                                              : std::nullopt;
        if (frame) {
          pending->task(*frame);
        } else if (pending->not_shown) {
          pending->not_shown();
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{GTK_WINDOW(g_object_ref(window)), std::move(task), std::move(not_shown)},
      +[](gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        g_object_unref(pending->window);
        delete pending;
      });
}

void centre_when_mapped(GtkWindow* window, GtkWindow* over) {
  // A shared pointer lets the copyable std::function hold one reference to the other window until
  // the task is gone. The deleter runs for a null pointer too, hence its check.
  std::shared_ptr<GtkWindow> held(over ? GTK_WINDOW(g_object_ref(over)) : nullptr, [](GtkWindow* kept) {
    if (kept) g_object_unref(kept);
  });
  when_framed(window, [window, held](const Rect& frame) {
    std::optional<Rect> target;
    if (held && gtk_widget_get_mapped(GTK_WIDGET(held.get()))) target = outer_frame(held.get());
    if (!target) {
      GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_surface(gdk_surface_get_display(surface), surface)) {
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        target = Rect{double(geometry.x), double(geometry.y), double(geometry.width), double(geometry.height)};
      }
    }
    // An 810x635 frame over a 1920x1080 monitor at 0,0 goes to 555,222.5, cut to 555,222 by the
    // move. A frame larger than its target sticks out equally on both sides.
    if (target)
      move_outer_frame(window, target->x + (target->width - frame.width) / 2,
                       target->y + (target->height - frame.height) / 2);
  });
}

}  // namespace qel::app
