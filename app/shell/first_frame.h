#pragma once
// A new window's first frame: in the workspace's own ground and at its own place from the moment
// it is mapped. Until GTK draws (GL's first frame comes late on a busy machine) the X server
// shows the window's own background, or with none whatever lay beneath it; and a window mapped
// without a position is placed by the window manager first and moved afterwards.

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "app/logic/frame.h"

namespace qel::app {

// The workspace's ground: the main window's colour, and every new window's until it draws.
inline constexpr unsigned WORKSPACE_GROUND = 0x111519;

// Gives the window the workspace's ground, as its CSS background and as the background of its
// X window, which the X server paints before GTK's first frame. Call before it is shown.
void use_workspace_ground(GtkWindow* window);

// Maps the window with its outer frame's top-left where `frame` says: `frame` gets the borders
// that the window manager adds (those of `framed_like`, a window it has framed already) and the
// window's default size, and gives the frame it should have, or nothing to leave the place to
// the window manager. The place is set on the window, and asked to be kept, before the window
// manager sees it. Call before the window is shown; on a display that is not X11 nothing is
// placed.
void place_before_mapping(
    GtkWindow* window, GtkWindow* framed_like,
    std::function<std::optional<Rect>(const Rect& borders, const Rect& client)> frame);

}  // namespace qel::app
