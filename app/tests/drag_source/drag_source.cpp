// A GTK 4 window that offers the files named on its command line (paths or URIs) as a drag,
// or with "--image" a small picture, for the window tests to drop on the application with
// xdotool.
//
// It reports each step of a drag on stdout, one line each, so that the test moves the pointer
// only when the drag can follow it and knows how the drag ended:
//   "begin"               the drag has begun: only pointer moves after this one reach it
//   "status 1" / "0"      the window under the pointer answered the last position the drag
//                         told it, accepting the drop or not; a drag tells no new position
//                         until that answer has come, so a move made before it is never told
//   "finished 1" / "0"    the drop target has finished the drop, having taken it or not
//   "cancelled <reason>"  the drag ended without a drop (a GdkDragCancelReason)
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

static char** paths;

static void report(const char* step, int value) {
  g_print("%s %d\n", step, value);
  fflush(stdout);
}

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

// The target's answers arrive as XDND client messages; this sees them before GDK acts on them,
// and GDK acts on them before it reads the next pointer move.
static gboolean xdnd_message(GdkX11Display* display, gpointer event, gpointer) {
  const auto* message = &static_cast<const XEvent*>(event)->xclient;
  if (message->type != ClientMessage) return FALSE;
  const bool accepted = message->data.l[1] & 1;
  if (message->message_type == gdk_x11_get_xatom_by_name_for_display(GDK_DISPLAY(display), "XdndStatus"))
    report("status", accepted);
  else if (message->message_type == gdk_x11_get_xatom_by_name_for_display(GDK_DISPLAY(display), "XdndFinished"))
    report("finished", accepted);
  return FALSE;
}

static void drag_begun(GtkDragSource*, GdkDrag* drag, gpointer) {
  g_print("begin\n");
  fflush(stdout);
  g_signal_connect(drag, "cancel", G_CALLBACK(+[](GdkDrag*, GdkDragCancelReason reason, gpointer) {
                     report("cancelled", static_cast<int>(reason));
                   }), nullptr);
}

static void activate(GtkApplication* application, gpointer) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) g_error("the drag source speaks XDND only: it needs an X display");
  g_signal_connect(display, "xevent", G_CALLBACK(xdnd_message), nullptr);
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
