// Files and images dropped on the workspace web view are taken in the capture phase, before
// WebKit's own handling sees the drag; any other drag (text, links) is declined and left to
// WebKit. The target sits on the workspace view alone: the browser pane lies over it in the same
// overlay, and a file dropped on a page there is that page's (an upload field), never a session's.
#include <unistd.h>

#include <ctime>
#include <vector>

#include "app/logic/drops.h"
#include "app/shell/application.h"

namespace qel::app {
namespace {

std::string temporary_root() {
  char* resolved = realpath(g_get_tmp_dir(), nullptr);
  std::string root = resolved ? resolved : g_get_tmp_dir();
  free(resolved);
  return root;
}

gboolean accept(GtkDropTarget*, GdkDrop* drop, gpointer) {
  GdkContentFormats* formats = gdk_drop_get_formats(drop);
  return gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST) ||
         gdk_content_formats_contain_gtype(formats, GDK_TYPE_TEXTURE);
}

// A file list without one local file (URIs of other machines or services) is no drop of ours:
// declined once its value is read, so the drag goes on to the web view like text or a link.
void value_read(GtkDropTarget* target, GParamSpec*, gpointer) {
  const GValue* value = gtk_drop_target_get_value(target);
  if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return;
  for (GSList* item = static_cast<GSList*>(g_value_get_boxed(value)); item; item = item->next)
    if (g_file_is_native(G_FILE(item->data))) return;
  gtk_drop_target_reject(target);
}

bool hand(Application& app, const std::vector<std::string>& paths) {
  const auto script = drop_script(paths);
  if (script) app.evaluate_in_main(*script);
  return script.has_value();
}

gboolean dropped(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  RealDropFiles files(g_get_user_cache_dir());
  if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
    std::vector<std::string> paths;
    for (GSList* item = static_cast<GSList*>(g_value_get_boxed(value)); item && paths.size() < DROP_LIMIT;
         item = item->next) {
      char* path = g_file_get_path(G_FILE(item->data));  // none for a file that is not local
      if (path) paths.emplace_back(path);
      g_free(path);
    }
    return hand(app, readable_paths(paths, temporary_root(), getuid(), files));
  }
  if (G_VALUE_HOLDS(value, GDK_TYPE_TEXTURE)) {
    GBytes* png = gdk_texture_save_to_png_bytes(GDK_TEXTURE(g_value_get_object(value)));
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(png, &size));
    bool handed = false;
    if (const auto folder = files.make_drop_directory()) {
      const std::string path = *folder + "/" + dropped_image_name(std::time(nullptr));
      if (write_private_image(path, std::string_view(bytes, size))) handed = hand(app, {path});
    }
    g_bytes_unref(png);
    return handed;
  }
  return FALSE;
}

}  // namespace

void install_drop_target(GtkWidget* workspace_view, Application& app) {
  GtkDropTarget* target = gtk_drop_target_new(G_TYPE_INVALID, GDK_ACTION_COPY);
  GType types[] = {GDK_TYPE_FILE_LIST, GDK_TYPE_TEXTURE};  // files win over an image
  gtk_drop_target_set_gtypes(target, types, G_N_ELEMENTS(types));
  gtk_drop_target_set_preload(target, TRUE);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  g_signal_connect(target, "accept", G_CALLBACK(accept), nullptr);
  g_signal_connect(target, "notify::value", G_CALLBACK(value_read), nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(dropped), &app);
  gtk_widget_add_controller(workspace_view, GTK_EVENT_CONTROLLER(target));
}

}  // namespace qel::app
