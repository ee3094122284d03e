#pragma once
// A web view hears a drag leave only for a drag it entered.

namespace qel::app {

// After a drop ends in one view (a page in the browser pane took a file), the display keeps
// that drop as its current one until the next drag begins, and GTK then reports it left from
// the widget under its last point. When the view that took the drop has been hidden or removed
// meanwhile (the pane hidden, its tab closed), that widget is another web view, which never
// entered the drag: GTK 4.8 tells its drop target "drag-leave" with no drop at all, and
// WebKitGTK 2.50 takes that for a drag of its own and aborts the process for want of its data.
// Such leaves no longer reach a web view's handlers; every other leave does. Call once GTK has
// started; it holds for every web view, made before or after.
void keep_stray_drag_leaves_from_web_views();

}  // namespace qel::app
