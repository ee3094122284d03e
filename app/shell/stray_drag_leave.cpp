#include "app/shell/stray_drag_leave.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <vector>

namespace qel::app {
namespace {

using Handlers = std::vector<gulong>;

GQuark held_quark() {
  static const GQuark quark = g_quark_from_static_string("qel-stray-drag-leave-held");
  return quark;
}

void unblock(GObject* target) {
  auto* held = static_cast<Handlers*>(g_object_steal_qdata(target, held_quark()));
  if (!held) return;
  for (const gulong handler : *held)
    if (g_signal_handler_is_connected(target, handler)) g_signal_handler_unblock(target, handler);
  delete held;
}

// Runs before the handlers of every "drag-leave" emission. A leave without a drop holds the web
// view's handlers back; they stay held until the next leave with a drop, which frees them
// before they run, so no real leave is ever lost.
gboolean on_drag_leave(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer) {
  if (count < 2) return TRUE;
  auto* target = G_OBJECT(g_value_get_object(&values[0]));
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(target));
  if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
  if (g_value_get_object(&values[1])) {
    unblock(target);
    return TRUE;
  }
  if (g_object_get_qdata(target, held_quark())) return TRUE;
  auto* held = new Handlers;
  while (const gulong handler = g_signal_handler_find(
             target, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
             hint->signal_id, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(target, handler);
    held->push_back(handler);
  }
  g_object_set_qdata_full(target, held_quark(), held, [](gpointer data) { delete static_cast<Handlers*>(data); });
  return TRUE;
}

}  // namespace

void keep_stray_drag_leaves_from_web_views() {
  static bool done = false;
  if (done) return;
  done = true;
  // The class stays referenced: the hook lives as long as the process.
  g_type_class_ref(GTK_TYPE_DROP_TARGET_ASYNC);
  g_signal_add_emission_hook(g_signal_lookup("drag-leave", GTK_TYPE_DROP_TARGET_ASYNC), 0, on_drag_leave,
                             nullptr, nullptr);
}

}  // namespace qel::app
