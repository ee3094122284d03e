#include "app/shell/caret_toggle.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace qel::app {
namespace {

void toggle_cursor_outside_web_views(GtkTextView* view) {
  if (WEBKIT_IS_WEB_VIEW(gtk_widget_get_parent(GTK_WIDGET(view)))) return;
  g_signal_chain_from_overridden_handler(view);
}

}  // namespace

void keep_f7_from_web_view_text_views() {
  static bool done = false;
  if (done) return;
  done = true;
  // The class stays referenced: the override lives as long as the process.
  g_type_class_ref(GTK_TYPE_TEXT_VIEW);
  g_signal_override_class_handler("toggle-cursor-visible", GTK_TYPE_TEXT_VIEW,
                                  G_CALLBACK(toggle_cursor_outside_web_views));
}

}  // namespace qel::app
