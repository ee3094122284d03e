// The window tests' clipboard, as another program on the desktop sees it.
//   qel_clipboard set TEXT   puts TEXT on the clipboard and serves it until it is ended; prints
//                            "owned" once the display has it
//   qel_clipboard get        prints the clipboard's text (nothing when it holds none) and ends
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || (g_strcmp0(argv[1], "set") == 0 && argc != 3)) {
    std::fprintf(stderr, "usage: qel_clipboard set TEXT | get\n");
    return 2;
  }
  gtk_init();
  GdkDisplay* display = gdk_display_get_default();
  GdkClipboard* clipboard = gdk_display_get_clipboard(display);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  if (g_strcmp0(argv[1], "set") == 0) {
    gdk_clipboard_set_text(clipboard, argv[2]);
    gdk_display_sync(display);
    std::printf("owned\n");
    std::fflush(stdout);
  } else {
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer loop) {
          char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
          std::printf("%s", text ? text : "");
          std::fflush(stdout);
          g_free(text);
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
        },
        loop);
  }
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
