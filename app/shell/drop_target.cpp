// Files and images dropped on the workspace web view are taken in the capture phase, before
// WebKit's own handling sees the drag; any other drag (text, links) is declined and left to
// WebKit. The target sits on the workspace view alone: the browser pane lies over it in the same
// overlay, and a file dropped on a page there is that page's (an upload field), never a session's.
// The page is asked whether a session lies where the drop came down: only then are files of
// temporary folders copied, and an image (written at once, so that one that cannot be written is
// left to WebKit) is kept, so that a drop that goes nowhere leaves no copy behind. The paths go
// to the page with that point.
#include <unistd.h>

#include <glib/gstdio.h>

#include <ctime>
#include <memory>
#include <optional>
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

void hand(Application& app, const std::vector<std::string>& paths, DropPoint point) {
  if (const auto script = drop_script(paths, point)) app.evaluate_in_main(*script);
}

// One drop on its way: what was dropped, and where.
struct Drop {
  Application* app;
  DropPoint point;
  std::vector<std::string> paths;  // the files dropped, or the one image written for the drop
  bool image = false;
};

// The image in a new drop folder of its own: its path, or nothing when it cannot be written.
std::optional<std::string> write_image(GdkTexture* texture) {
  RealDropFiles files(g_get_user_cache_dir());
  GBytes* png = gdk_texture_save_to_png_bytes(texture);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(png, &size));
  std::optional<std::string> written;
  if (const auto folder = files.make_drop_directory()) {
    const std::string path = *folder + "/" + dropped_image_name(std::time(nullptr));
    if (write_private_image(path, std::string_view(bytes, size))) written = path;
    else g_rmdir(folder->c_str());
  }
  g_bytes_unref(png);
  return written;
}

// The page's answer: a page that does not say takes every drop, as before it could be asked.
// Files that go to no session are handed as they are, uncopied, so that the page can say so; an
// image that goes nowhere is removed with its folder.
void answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Drop> drop(static_cast<Drop*>(data));
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  gboolean known = FALSE, takes = FALSE;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bb)")))
    g_variant_get(parameters, "(bb)", &known, &takes);
  if (reply) g_object_unref(reply);
  const bool goes = !known || takes;
  if (drop->image && !goes) {
    char* folder = g_path_get_dirname(drop->paths.front().c_str());
    g_remove(drop->paths.front().c_str());
    g_rmdir(folder);
    g_free(folder);
    return;
  }
  RealDropFiles files(g_get_user_cache_dir());
  hand(*drop->app, goes && !drop->image ? readable_paths(drop->paths, temporary_root(), getuid(), files) : drop->paths,
       drop->point);
}

gboolean dropped(GtkDropTarget*, const GValue* value, double x, double y, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  auto drop = std::make_unique<Drop>(Drop{&app, DropPoint{x, y}, {}});
  if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
    for (GSList* item = static_cast<GSList*>(g_value_get_boxed(value)); item && drop->paths.size() < DROP_LIMIT;
         item = item->next) {
      char* path = g_file_get_path(G_FILE(item->data));  // none for a file that is not local
      if (path) drop->paths.emplace_back(path);
      g_free(path);
    }
    if (drop->paths.empty()) return FALSE;
  } else if (G_VALUE_HOLDS(value, GDK_TYPE_TEXTURE)) {
    const auto written = write_image(GDK_TEXTURE(g_value_get_object(value)));
    if (!written) return FALSE;  // left to WebKit
    drop->paths = {*written};
    drop->image = true;
  } else {
    return FALSE;
  }
  webkit_web_view_send_message_to_page(app.web(), webkit_user_message_new("qel-drop-takes", g_variant_new("(dd)", x, y)),
                                       nullptr, answered, drop.release());
  return TRUE;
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
