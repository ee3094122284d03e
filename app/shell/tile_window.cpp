// Pop-out tile windows: a web view related to the one that asked (same web process, settings
// and scripts), in a window of its own placed beside the main window's bottom-left corner.
// The registry holds a reference on each tile's view, so its address names no other view
// while it is registered; delayed steps hold weak references only.
#include <webkit/webkit.h>

#include "app/logic/tiles.h"
#include "app/shell/application.h"
#include "app/shell/first_frame.h"
#include "app/shell/window_frame.h"

namespace qel::app {
namespace {

TileKey key_of(WebKitWebView* view) { return reinterpret_cast<TileKey>(view); }

struct DelayedTileStep {
  Application* application;
  TileKey key;
  GWeakRef view;
};

DelayedTileStep* delayed_step(Application& application, WebKitWebView* view) {
  auto* step = new DelayedTileStep{&application, key_of(view), {}};
  g_weak_ref_init(&step->view, view);
  return step;
}

void free_delayed_step(gpointer data) {
  auto* step = static_cast<DelayedTileStep*>(data);
  g_weak_ref_clear(&step->view);
  delete step;
}

// Once the window manager mapped the window and gave it its borders.
void place_when_mapped(GdkSurface* surface, GParamSpec*, gpointer data) {
  if (!gdk_surface_get_mapped(surface)) return;
  g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(place_when_mapped), data);
  auto* step = static_cast<DelayedTileStep*>(data);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, +[](gpointer data) -> gboolean {
    auto* step = static_cast<DelayedTileStep*>(data);
    if (GObject* view = static_cast<GObject*>(g_weak_ref_get(&step->view))) {
      step->application->place_tile(step->key);
      g_object_unref(view);
    }
    return G_SOURCE_REMOVE;
  }, step, free_delayed_step);
}

}  // namespace

WebKitWebView* Application::open_tile(WebKitWebView* requester) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", requester, nullptr));
  connect_view_signals(view, *this);
  hold_keys_until_page(view);
  GtkWidget* widget = gtk_window_new();
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_application(window, application_);
  gtk_window_set_title(window, std::string(TILE_TITLE).c_str());
  gtk_window_set_default_size(window, TILE_WIDTH, TILE_HEIGHT);
  gtk_widget_set_size_request(widget, 280, 180);
  gtk_window_set_child(window, GTK_WIDGET(view));
  gtk_window_set_focus(window, GTK_WIDGET(view));  // keys typed from its first showing are its page's
  // The workspace's ground shows through until the page paints.
  use_workspace_ground(window);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  tiles_.emplace(key_of(view), Tile{WEBKIT_WEB_VIEW(g_object_ref(view)), window});
  shell_.tile_opened(key_of(view));

  g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* view, gpointer self) {
                     static_cast<Application*>(self)->show_tile(key_of(view));
                   }), this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer self) {
                     static_cast<Application*>(self)->shell_.tile_closed_itself(key_of(view));
                   }), this);
  g_signal_connect_data(widget, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                          auto* step = static_cast<DelayedTileStep*>(data);
                          GObject* view = static_cast<GObject*>(g_weak_ref_get(&step->view));
                          if (!view) return FALSE;
                          const bool closes = step->application->shell_.tile_close_requested(step->key);
                          g_object_unref(view);
                          return !closes;
                        }), delayed_step(*this, view), GClosureNotify(+[](gpointer data, GClosure*) {
                          free_delayed_step(data);
                        }), GConnectFlags(0));
  g_signal_connect(widget, "notify::visible", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<Application*>(self)->quit_when_nothing_visible();
                   }), this);
  g_signal_connect_data(widget, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
                          auto* source = static_cast<DelayedTileStep*>(data);
                          g_signal_connect_data(gtk_native_get_surface(GTK_NATIVE(window)), "notify::mapped",
                                                G_CALLBACK(place_when_mapped),
                                                delayed_step(*source->application, WEBKIT_WEB_VIEW(
                                                    gtk_window_get_child(GTK_WINDOW(window)))),
                                                nullptr, GConnectFlags(0));
                        }), delayed_step(*this, view), GClosureNotify(+[](gpointer data, GClosure*) {
                          free_delayed_step(data);
                        }), GConnectFlags(0));
  // Where it stays from its first frame on; placed again once framed, in case the window
  // manager's borders differ from the main window's.
  place_before_mapping(
      window, window_, [this](const Rect& borders, const Rect& client) -> std::optional<Rect> {
        const auto main = outer_frame(window_);
        if (!main) return std::nullopt;
        return tile_frame(*main, client.width + borders.width, client.height + borders.height);
      });
  return view;
}

void Application::show_tile(TileKey key) {
  const auto found = tiles_.find(key);
  if (found != tiles_.end()) gtk_window_present(found->second.window);
}

void Application::place_tile(TileKey key) {
  const auto found = tiles_.find(key);
  if (found == tiles_.end()) return;
  const auto main = outer_frame(window_);
  const auto tile = outer_frame(found->second.window);
  if (!main || !tile) return;  // not X11: the window manager places it
  const Rect place = tile_frame(*main, tile->width, tile->height);
  move_outer_frame(found->second.window, place.x, place.y);
}

void Application::destroy_tile(TileKey key) {
  const auto found = tiles_.find(key);
  if (found == tiles_.end()) return;
  const Tile tile = found->second;
  tiles_.erase(found);
  gtk_window_destroy(tile.window);
  g_object_unref(tile.view);
}

void Application::destroy_all_tiles() {
  while (!tiles_.empty()) destroy_tile(tiles_.begin()->first);
}

void Application::hide_tile(TileKey key) {
  const auto found = tiles_.find(key);
  if (found != tiles_.end()) gtk_widget_set_visible(GTK_WIDGET(found->second.window), FALSE);
}

void Application::schedule_tile_hide(TileKey key) {
  const auto found = tiles_.find(key);
  if (found == tiles_.end()) return;
  g_timeout_add_full(G_PRIORITY_DEFAULT, 2000, +[](gpointer data) -> gboolean {
    auto* step = static_cast<DelayedTileStep*>(data);
    if (GObject* view = static_cast<GObject*>(g_weak_ref_get(&step->view))) {
      step->application->shell_.tile_hide_due(step->key);
      g_object_unref(view);
    }
    return G_SOURCE_REMOVE;
  }, delayed_step(*this, found->second.view), free_delayed_step);
}

// Asked of the web-process extension, which reads window.name in the page: a script result
// read here would need a JavaScript engine in this process too. The pending message holds
// the view, so the key cannot name another view before the answer.
void Application::read_tile_name(TileKey key) {
  const auto found = tiles_.find(key);
  if (found == tiles_.end()) return;
  webkit_web_view_send_message_to_page(
      found->second.view, webkit_user_message_new("qel-window-name", nullptr), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* view = WEBKIT_WEB_VIEW(source);
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(view, result, nullptr);
        std::optional<std::string> name;
        GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
          gboolean is_string = FALSE;
          const char* text = nullptr;
          g_variant_get(parameters, "(b&s)", &is_string, &text);
          if (is_string) name = text;
        }
        if (reply) g_object_unref(reply);
        static_cast<Application*>(self)->shell_.tile_name_read(key_of(view), name);
#ifdef QEL_APP_TEST_HOOKS
        // Test builds only: the page's own read comes before this answer arrives, so a test
        // that closes a tile waits for this line to know that the close will carry the name.
        if (name) g_printerr("test: tile name %s\n", name->c_str());
#endif
      },
      this);
}

}  // namespace qel::app
