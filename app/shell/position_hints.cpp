#include "app/shell/position_hints.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::app {
namespace {

struct Place {
  int x;
  int y;
};

using WindowKey = std::pair<Display*, Window>;

std::mutex places_mutex;
std::map<WindowKey, Place> kept_places;

std::optional<Place> kept_place(Display* display, Window window) {
  const std::lock_guard lock(places_mutex);
  const auto found = kept_places.find({display, window});
  if (found == kept_places.end()) return std::nullopt;
  return found->second;
}

void forget_place(const WindowKey& key) {
  const std::lock_guard lock(places_mutex);
  kept_places.erase(key);
}

// The window manager reads the hints as it manages the window, before it reparents it or, when
// it frames nothing (or no window manager runs), before the window is mapped.
gboolean forget_once_managed(GdkX11Display* display, gpointer data, gpointer user) {
  const auto* event = static_cast<const XEvent*>(data);
  const auto* key = static_cast<const WindowKey*>(user);
  const bool framed = event->type == ReparentNotify && event->xreparent.window == key->second;
  const bool mapped = event->type == MapNotify && event->xmap.window == key->second;
  const bool gone = event->type == DestroyNotify && event->xdestroywindow.window == key->second;
  if (framed || mapped || gone) {
    forget_place(*key);
    g_signal_handlers_disconnect_by_data(display, user);  // frees the key
  }
  return FALSE;
}

}  // namespace

void keep_position_until_managed(GdkDisplay* display, Window window, int x, int y) {
  auto* key = new WindowKey{gdk_x11_display_get_xdisplay(display), window};
  {
    const std::lock_guard lock(places_mutex);
    kept_places[*key] = Place{x, y};
  }
  g_signal_connect_data(
      display, "xevent", G_CALLBACK(forget_once_managed), key,
      +[](gpointer data, GClosure*) { delete static_cast<WindowKey*>(data); }, GConnectFlags(0));
}

}  // namespace qel::app

// Stands in for libX11's own: a program's definition comes before a library's, so GDK's writes
// come here too (the build exports it and fails where it is not exported), and a window waiting
// to be managed keeps its place in each. It writes the hints as libX11's own does, through
// XSetWMSizeHints, so no next definition has to be looked up, nor can one be missing.
extern "C" void XSetWMNormalHints(Display* display, Window window, XSizeHints* hints) {
  const auto place = hints ? qel::app::kept_place(display, window) : std::nullopt;
  if (!place) {
    XSetWMSizeHints(display, window, hints, XA_WM_NORMAL_HINTS);
    return;
  }
  XSizeHints kept = *hints;
  kept.flags |= USPosition | PPosition;
  kept.x = place->x;
  kept.y = place->y;
  XSetWMSizeHints(display, window, &kept, XA_WM_NORMAL_HINTS);
}
