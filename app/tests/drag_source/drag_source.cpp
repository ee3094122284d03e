// A GTK 4 window that offers the files named on its command line (paths or URIs) as a drag,
// or with "--image" a small picture, for the window tests to drop on the application with
// xdotool.
#include <gtk/gtk.h>

static char** paths;

static GdkContentProvider* image() {
  static const guchar pixels[4 * 4 * 4] = {255, 0, 0, 255};  // 4x4 RGBA, one red corner
  GBytes* bytes = g_bytes_new_static(pixels, sizeof pixels);
  GdkTexture* texture = gdk_memory_texture_new(4, 4, GDK_MEMORY_R8G8B8A8, bytes, 16);
  g_bytes_unref(bytes);
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_TEXTURE, texture);
  g_object_unref(texture);
  return provider;
}

static GdkContentProvider* prepare(GtkDragSource*, double, double, gpointer) {
  if (g_strcmp0(paths[0], "--image") == 0) return image();
  GSList* files = nullptr;
  for (char** path = paths; *path; ++path) files = g_slist_append(files, g_file_new_for_commandline_arg(*path));
  GdkFileList* list = gdk_file_list_new_from_list(files);
  g_slist_free_full(files, g_object_unref);
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
  g_boxed_free(GDK_TYPE_FILE_LIST, list);
  return provider;
}

// Prints each action the drop target under the pointer accepts ("action 1" for a copy), so a
// test can release the button once the target has answered for the point it moved to.
static void drag_begun(GtkDragSource*, GdkDrag* drag, gpointer) {
  g_signal_connect(drag, "notify::selected-action", G_CALLBACK(+[](GdkDrag* drag, GParamSpec*, gpointer) {
                     g_print("action %d\n", static_cast<int>(gdk_drag_get_selected_action(drag)));
                     fflush(stdout);
                   }), nullptr);
}

static void activate(GtkApplication* application, gpointer) {
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "qel drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* label = gtk_label_new("drag me");
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(prepare), nullptr);
  g_signal_connect(source, "drag-begin", G_CALLBACK(drag_begun), nullptr);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), label);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  paths = argv + 1;
  (void)argc;
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, arguments);
  g_object_unref(application);
  return status;
}
