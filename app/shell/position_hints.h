#pragma once
// A new window's place, kept in its size hints until the window manager has managed it. GDK
// writes a window's WM_NORMAL_HINTS again whenever it lays the window out, with its size limits
// only; such a write that reaches the window manager before it manages the window (it comes
// right after the map on a busy machine) makes it choose a place of its own, where the window
// shows before it is moved.

#include <X11/Xlib.h>
#include <gdk/gdk.h>

namespace qel::app {

// Until the window manager reparents the window into its frame, or the window is mapped (a
// window manager that frames nothing maps it once it has placed it; with none, the map is
// at once), every write of the window's normal hints, GDK's own too, carries the program's and
// the user's position flags and (x, y). Then the place is forgotten, and later writes are GDK's
// as they are.
void keep_position_until_managed(GdkDisplay* display, Window window, int x, int y);

}  // namespace qel::app
