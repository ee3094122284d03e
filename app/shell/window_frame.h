#pragma once
// Window frames through the X11 surface: GTK 4 has no position API. Every rectangle here is
// the outer frame (title bar and borders included, from _NET_FRAME_EXTENTS), the reference
// for saving and restoring, so a restored window does not creep by its title bar's height.
// On a display that is not X11 nothing is read or moved.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/logic/frame.h"

namespace qel::app {

std::optional<Rect> outer_frame(GtkWindow* window);
// The outer frame, only while the window is shown: read between two checks that it is viewable,
// so never once a window manager has begun to take it away (it unmaps the client window before
// it animates the frame towards an icon).
std::optional<Rect> shown_outer_frame(GtkWindow* window);
// Runs `changed` whenever the window is told that it was moved or resized, or that its frame's
// borders changed: not when it is mapped again, as a window manager may then still be animating
// its frame back from an icon. When the notice is the window manager's own, which carries the
// window's place on the screen, `changed` gets the outer frame it gives: the application may
// read the notice long after it was sent, when the window has gone on to other places. On a
// display that is not X11 it never runs.
void on_frame_change(GtkWindow* window, std::function<void(std::optional<Rect> told)> changed);
// Moves the frame's top-left to the rectangle's and gives the client area the rest of its size.
void set_outer_frame(GtkWindow* window, const Rect& frame);
// Width and height the window manager's borders and title bar add to the client area.
std::optional<Rect> frame_borders(GtkWindow* window);
// Moves the frame's top-left only.
void move_outer_frame(GtkWindow* window, double x, double y);
std::vector<Rect> monitor_rectangles();
// Runs `task` with the window's outer frame once the window manager has framed it, waiting at
// most 5 s (a window manager that draws no border gets it placed then all the same). When the
// window is not mapped by then, or not on X11, `not_shown` runs instead, if given.
void when_framed(GtkWindow* window, std::function<void(const Rect& frame)> task,
                 std::function<void()> not_shown = {});
// Once `window` is mapped and framed: centred over `over` when that window is shown, else on
// its monitor. Only the position changes.
void centre_when_mapped(GtkWindow* window, GtkWindow* over);

}  // namespace qel::app
