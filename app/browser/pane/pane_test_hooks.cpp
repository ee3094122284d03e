// Test builds only: an action on the application's bus object ("browser-test", one string)
// that reads the pane into a file and presses its controls, for the window tests.
#ifdef QEL_APP_TEST_HOOKS

#include <algorithm>
#include <fstream>
#include <vector>

#include "app/browser/network_guard.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"
// After the headers above: Xlib names a macro Status.
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace qel::app::browser {
namespace {

// The question the pane shows, if any: its texts and its two buttons.
GtkDialog* shown_question() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    g_object_unref(window);  // the list keeps it
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) return GTK_DIALOG(window);
  }
  return nullptr;
}

char* volatile lost_block;

// Kept from inlining so that the leak report names them; the only pointer to what Xlib handed out
// is overwritten.
[[gnu::noinline]] void lose_size_hints() {
  lost_block = reinterpret_cast<char*>(XAllocSizeHints());
  lost_block = nullptr;
}

// An X11 window of the application's, shown; none while it shows none.
GdkSurface* shown_x11_surface() {
  GListModel* windows = gtk_window_get_toplevels();
  GdkSurface* found = nullptr;
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n && !found; ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    GdkSurface* surface =
        gtk_widget_get_mapped(window) ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (surface && GDK_IS_X11_SURFACE(surface)) found = surface;
    g_object_unref(window);
  }
  return found;
}

// The property is one of its own, set on a window of the application's just before.
[[gnu::noinline]] void lose_window_property() {
  GdkSurface* surface = shown_x11_surface();
  if (!surface) return;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const Window window = gdk_x11_surface_get_xid(surface);
  const Atom property = XInternAtom(display, "QEL_TEST_LOST", False);
  const unsigned char text[] = "lost";
  XChangeProperty(display, window, property, XA_STRING, 8, PropModeReplace, text, sizeof text);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                     &count, &after, &data);
  lost_block = reinterpret_cast<char*>(data);
  lost_block = nullptr;
}

nlohmann::json describe(GtkDialog* dialog) {
  if (!dialog) return nullptr;
  char *text = nullptr, *secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  nlohmann::json buttons = nlohmann::json::array();
  for (int response : {0, 1})
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response))
      buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  nlohmann::json described = {{"message", text ? text : ""}, {"detail", secondary ? secondary : ""}, {"buttons", buttons}};
  g_free(text);
  g_free(secondary);
  return described;
}

}  // namespace

void BrowserPane::install_test_actions(GtkApplication* application) {
  GSimpleAction* action = g_simple_action_new("browser-test", G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, BrowserPane* self) {
                     self->test_command(g_variant_get_string(parameter, nullptr));
                   }), this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
}

void BrowserPane::record_loads(WebKitWebView* view) {
  static constexpr const char* EVENTS[] = {"started", "redirected", "committed", "finished"};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, BrowserPane* self) {
                     const char* uri = webkit_web_view_get_uri(view);
                     if (const auto page = self->pages_.find(self->id_of(view)); page != self->pages_.end())
                       page->second->loads.push_back(std::string(EVENTS[event]) + " " + (uri ? uri : ""));
                   }), this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError*, BrowserPane* self) -> gboolean {
                     if (const auto page = self->pages_.find(self->id_of(view)); page != self->pages_.end())
                       page->second->loads.push_back(std::string("failed ") + (uri ? uri : ""));
                     return FALSE;
                   }), this);
}

// "state:<file>", "type:<text>", "press:go|new|close|ask-close|detach|dock|reload|keep|saver",
// "select:<index>", "eval:<script>" (in the selected page; its string answer appears in the
// state), "clock:<seconds>" (moves the pane's clock on, then the saver's timer fires),
// "inspect" (the selected page becomes inspectable), "probe" (the draft guard's answer for the
// selected page, "discard" or "keep", becomes the answer), "probe-time-out:<seconds>" (how long
// later questions to a page wait for its answer), "load-time-out:<seconds>" (after how long
// loads that start later are stopped), "engine:<index>" (picks in the engine
// menu), "answer:<response>" (a button of the question on screen), "timed:<file>:<command>"
// (runs the command, then writes the milliseconds from just before it to the end of the next
// frame the pane's window paints).
// "terminate" (ends the selected page's web process), "loads" in the state (what the selected
// page's view reported of its loads, in order).
// "lose-x11-memory" (loses what Xlib hands out: size hints, a property of the pane's window).
// "menu:<options menu action>" (runs that item of the "•••" menu), "download:<address>" (the
// selected page downloads the address, as its "Download Linked File" does), "each:<command>
// newline <command>..." (runs the commands one after another, within one turn of the loop).
void BrowserPane::test_command(const std::string& command) {
  const auto colon = command.find(':');
  const std::string verb = command.substr(0, colon), argument = colon == std::string::npos ? "" : command.substr(colon + 1);
  Tab* tab = list_.selected();
  WebKitWebView* view = tab ? view_of(tab->id) : nullptr;
  if (verb == "state") {
    nlohmann::json state;
    state["status"] = gtk_label_get_text(GTK_LABEL(status_));
    state["address"] = gtk_editable_get_text(GTK_EDITABLE(address_));
    state["protection"] = rules_ ? "ready" : "none";
    state["detached"] = detached_ != nullptr;
    state["visible"] = gtk_widget_get_visible(root_);
    state["tabs"] = snapshot();
    state["views"] = pages_.size();
    state["uri"] = view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    state["loading"] = view && webkit_web_view_is_loading(view);
    state["loads"] = view ? nlohmann::json(pages_.at(tab->id)->loads) : nlohmann::json::array();
    const char* answer = static_cast<const char*>(g_object_get_data(G_OBJECT(root_), "qel-test-answer"));
    state["answer"] = answer ? answer : "";
    state["proxy"] = guard_ ? guard_->proxy_uri() : "";
    state["saver"] = static_cast<bool>(gtk_check_button_get_active(GTK_CHECK_BUTTON(saver_)));
    int windows = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) windows += gtk_widget_get_visible(GTK_WIDGET(item->data)) ? 1 : 0;
    g_list_free(toplevels);
    state["windows"] = windows;
    // Wall-clock microseconds when the saved tabs were restored (0 before).
    state["restored_at"] = restored_at_;
    state["dialog"] = describe(shown_question());
    state["strip"] = nlohmann::json::array();
    for (GtkWidget* segment = gtk_widget_get_first_child(strip_); segment; segment = gtk_widget_get_next_sibling(segment))
      state["strip"].push_back(gtk_button_get_label(GTK_BUTTON(segment)));
    state["engine"] = gtk_drop_down_get_selected(GTK_DROP_DOWN(engines_));
    state["downloads"] = downloads_.size();
    // A widget's box in its window: x, y, width, height.
    const auto box = [](GtkWidget* widget) -> nlohmann::json {
      graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), at;
      if (!widget || !gtk_widget_get_root(widget) ||
          !gtk_widget_compute_point(widget, GTK_WIDGET(gtk_widget_get_root(widget)), &origin, &at))
        return nullptr;
      return {int(at.x), int(at.y), gtk_widget_get_width(widget), gtk_widget_get_height(widget)};
    };
    if (auto view_box = box(view ? GTK_WIDGET(view) : nullptr); !view_box.is_null()) state["view_box"] = view_box;
    // The status line, the toolbar's "Go" and the strip's first tab, whose text must be readable.
    GtkWidget* go = nullptr;
    for (GtkWidget* item = gtk_widget_get_first_child(gtk_widget_get_first_child(root_)); item;
         item = gtk_widget_get_next_sibling(item))
      if (GTK_IS_BUTTON(item) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(item)), "Go") == 0) go = item;
    state["boxes"] = {{"status", box(status_)}, {"go", box(go)}, {"tab", box(gtk_widget_get_first_child(strip_))}};
    // The options button, and its menu while it is shown: the menu's own window and each row's
    // box in it.
    GtkWidget* options = nullptr;
    for (GtkWidget* item = gtk_widget_get_first_child(gtk_widget_get_first_child(root_)); item;
         item = gtk_widget_get_next_sibling(item))
      if (GTK_IS_MENU_BUTTON(item)) options = item;
    state["options_box"] = box(options);
    GtkWidget* menu =
        options ? GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(options))) : nullptr;
    if (menu && gtk_widget_get_mapped(menu) &&
        GDK_IS_X11_SURFACE(gtk_native_get_surface(GTK_NATIVE(menu)))) {
      double left = 0, top = 0;
      gtk_native_get_surface_transform(GTK_NATIVE(menu), &left, &top);
      nlohmann::json rows = nlohmann::json::array();
      std::vector<GtkWidget*> pending{menu};
      while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        std::vector<GtkWidget*> children;
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
             child = gtk_widget_get_next_sibling(child))
          children.push_back(child);
        pending.insert(pending.end(), children.rbegin(), children.rend());
        graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), at;
        if (std::string_view(gtk_widget_get_css_name(widget)) == "modelbutton" &&
            gtk_widget_get_mapped(widget) && gtk_widget_compute_point(widget, menu, &origin, &at))
          rows.push_back({int(at.x + left), int(at.y + top), gtk_widget_get_width(widget),
                          gtk_widget_get_height(widget)});
      }
      state["menu"] = {
          {"window", gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(menu)))},
          {"rows", rows}};
    }
    state["inspectable"] = view && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    state["webrtc"] = view && webkit_settings_get_enable_webrtc(webkit_web_view_get_settings(view));
    state["media_stream"] = view && webkit_settings_get_enable_media_stream(webkit_web_view_get_settings(view));
    // The windows open over the application's windows: page dialogs and panels.
    auto dialogs = nlohmann::json::array();
    GListModel* open_windows = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(open_windows); i < n; ++i) {
      auto* window = GTK_WINDOW(g_list_model_get_item(open_windows, i));
      if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_transient_for(window)) {
        nlohmann::json row = {{"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""}};
        if (GTK_IS_MESSAGE_DIALOG(window)) {
          char *text = nullptr, *secondary = nullptr;
          g_object_get(window, "text", &text, "secondary-text", &secondary, nullptr);
          row["text"] = text ? text : "";
          row["secondary"] = secondary ? secondary : "";
          g_free(text);
          g_free(secondary);
        }
        if (GTK_IS_FILE_CHOOSER(window)) {
          char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(window));
          row["name"] = name ? name : "";
          g_free(name);
          GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window));
          char* path = folder ? g_file_get_path(folder) : nullptr;
          row["folder"] = path ? path : "";
          g_free(path);
          if (folder) g_object_unref(folder);
        }
        dialogs.push_back(row);
      }
      g_object_unref(window);
    }
    state["dialogs"] = dialogs;
    std::ofstream(argument + ".part") << state.dump();
    std::rename((argument + ".part").c_str(), argument.c_str());
  } else if (verb == "type") {
    gtk_editable_set_text(GTK_EDITABLE(address_), argument.c_str());
  } else if (verb == "press") {
    if (argument == "go") go();
    else if (argument == "new") new_tab();
    else if (argument == "close" && tab) close(tab->id);
    else if (argument == "ask-close") ask_close_tab();
    else if (argument == "detach" && !detached_) toggle_detach();
    else if (argument == "dock") dock();
    else if (argument == "reload") reload();
    else if (argument == "keep" || argument == "saver") {
      GtkCheckButton* box = GTK_CHECK_BUTTON(argument == "keep" ? keep_ : saver_);
      gtk_check_button_set_active(box, !gtk_check_button_get_active(box));
    }
  } else if (verb == "each") {
    for (std::size_t start = 0, end; start <= argument.size(); start = end + 1) {
      end = std::min(argument.find('\n', start), argument.size());
      test_command(argument.substr(start, end - start));
    }
  } else if (verb == "download" && view) {
    g_object_unref(webkit_web_view_download_uri(view, argument.c_str()));
  } else if (verb == "lose-x11-memory") {
    lose_size_hints();
    lose_window_property();
  } else if (verb == "menu") {
    gtk_widget_activate_action(root_, ("browser." + argument).c_str(), nullptr);
  } else if (verb == "select") {
    select_strip_index(std::stoul(argument));
  } else if (verb == "clock") {
    clock_offset_ += std::chrono::seconds(std::stol(argument));
    run_saver(false);
  } else if (verb == "probe" && view) {
    g_object_set_data(G_OBJECT(root_), "qel-test-answer", nullptr);
    ask_draft_guard(view, [root = root_](bool may_discard) {
      g_object_set_data_full(G_OBJECT(root), "qel-test-answer", g_strdup(may_discard ? "discard" : "keep"), g_free);
    });
  } else if (verb == "probe-time-out") {
    probe_time_out_ = std::stod(argument);
  } else if (verb == "load-time-out") {
    load_time_out_seconds_ = static_cast<guint>(std::stoul(argument));
  } else if (verb == "terminate" && view) {
    webkit_web_view_terminate_web_process(view);
  } else if (verb == "inspect" && view) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  } else if (verb == "engine") {
    gtk_drop_down_set_selected(GTK_DROP_DOWN(engines_), static_cast<guint>(std::stoul(argument)));
  } else if (verb == "answer") {
    if (GtkDialog* dialog = shown_question()) gtk_dialog_response(dialog, std::stoi(argument));
  } else if (verb == "timed") {
    const auto separator = argument.find(':');
    GdkFrameClock* clock = gtk_widget_get_frame_clock(root_);
    if (separator == std::string::npos || !clock) return;
    struct Timing {
      std::string file;
      gint64 start;
      GdkFrameClock* clock;
      gulong handler;
    };
    auto* timing = new Timing{argument.substr(0, separator), g_get_monotonic_time(), clock, 0};
    timing->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, Timing* timing) {
      std::ofstream(timing->file + ".part") << (g_get_monotonic_time() - timing->start) / 1000.0;
      std::rename((timing->file + ".part").c_str(), timing->file.c_str());
      g_signal_handler_disconnect(timing->clock, timing->handler);
      delete timing;
    }), timing);
    test_command(argument.substr(separator + 1));
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  } else if (verb == "eval" && view) {
    g_object_set_data(G_OBJECT(root_), "qel-test-answer", nullptr);
    webkit_web_view_evaluate_javascript(
        view, argument.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer root) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          char* text = value ? jsc_value_to_string(value) : g_strdup(error ? error->message : "");
          g_object_set_data_full(G_OBJECT(root), "qel-test-answer", text, g_free);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
        },
        root_);
  }
}

}  // namespace qel::app::browser

#endif
