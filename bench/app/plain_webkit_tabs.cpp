// Two plain WebKitGTK views in a GtkStack, the anchor of the browser pane's benchmark: what a
// person would get from WebKit without the pane's filter, guard and tab strip. Its network
// session keeps cookies and a disk cache in <folder>, as WebKit's default session and the pane's
// profile do. It loads its two addresses, prints "ready" once both finished, then reads commands
// on standard input and answers each with one line:
//   "switch"     shows the other view; the milliseconds to the end of the next painted frame
//   "load <url>" loads the address in the shown view; the page's load event end in
//                milliseconds from its navigation start
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

namespace {

struct Window {
  GtkWidget* stack = nullptr;
  WebKitWebView* views[2] = {};
  int shown = 0;
  int loading = 2;
  bool answer_load = false;
  GDataInputStream* input = nullptr;
};

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void read_command(Window* window);

// The page's own measure: from its navigation start to the end of its load event.
void answer_load_time(WebKitWebView* view, Window* window) {
  webkit_web_view_evaluate_javascript(
      view, "performance.getEntriesByType('navigation')[0].loadEventEnd", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        reply(value ? std::to_string(jsc_value_to_double(value)) : "error");
        if (value) g_object_unref(value);
        read_command(static_cast<Window*>(data));
      },
      window);
}

void switch_views(Window* window) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window->stack);
  struct Timing {
    Window* window;
    gint64 start;
    GdkFrameClock* clock;
    gulong handler;
  };
  auto* timing = new Timing{window, g_get_monotonic_time(), clock, 0};
  timing->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, Timing* timing) {
    reply(std::to_string((g_get_monotonic_time() - timing->start) / 1000.0));
    g_signal_handler_disconnect(timing->clock, timing->handler);
    Window* window = timing->window;
    delete timing;
    read_command(window);
  }), timing);
  window->shown = 1 - window->shown;
  gtk_stack_set_visible_child(GTK_STACK(window->stack), GTK_WIDGET(window->views[window->shown]));
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

void read_command(Window* window) {
  g_data_input_stream_read_line_async(
      window->input, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* input, GAsyncResult* result, gpointer data) {
        auto* window = static_cast<Window*>(data);
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(input), result, nullptr, nullptr);
        if (!line) {
          std::exit(0);
        }
        const std::string command = line;
        g_free(line);
        if (command == "switch") {
          switch_views(window);
        } else if (command.rfind("load ", 0) == 0) {
          window->answer_load = true;
          webkit_web_view_load_uri(window->views[window->shown], command.substr(5).c_str());
        } else {
          reply("unknown");
          read_command(window);
        }
      },
      window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: plain_webkit_tabs <address> <address> <folder>\n");
    return 2;
  }
  gtk_init();
  auto* window = new Window;
  GtkWidget* toplevel = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(toplevel), "Plain tabs");
  // The size of the detached browser window of the application's default window.
  gtk_window_set_default_size(GTK_WINDOW(toplevel), 1160, 740);
  window->stack = gtk_stack_new();
  const std::string folder = argv[3];
  WebKitNetworkSession* session =
      webkit_network_session_new((folder + "/data").c_str(), (folder + "/cache").c_str());
  for (int i = 0; i < 2; ++i) {
    window->views[i] = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
    gtk_stack_add_child(GTK_STACK(window->stack), GTK_WIDGET(window->views[i]));
    g_signal_connect(window->views[i], "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, Window* window) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       if (window->loading > 0 && --window->loading == 0) {
                         reply("ready");
                         read_command(window);
                       } else if (window->answer_load && view == window->views[window->shown]) {
                         window->answer_load = false;
                         answer_load_time(view, window);
                       }
                     }), window);
    webkit_web_view_load_uri(window->views[i], argv[1 + i]);
  }
  gtk_stack_set_visible_child(GTK_STACK(window->stack), GTK_WIDGET(window->views[0]));
  gtk_window_set_child(GTK_WINDOW(toplevel), window->stack);
  gtk_window_present(GTK_WINDOW(toplevel));
  window->input = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
  while (true) g_main_context_iteration(nullptr, TRUE);
}
