#include "app/shell/application.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/logic/defaults.h"
#include "app/logic/host_name.h"
#include "app/logic/launch_plan.h"
#include "app/logic/menu.h"
#include "app/logic/pinned_workspace.h"
#include "app/logic/scripts.h"
#include "app/logic/stop_reason.h"
#include "app/shell/caret_toggle.h"
#include "app/shell/first_frame.h"
#include "app/shell/helper_launch_failure.h"
#include "app/shell/stray_drag_leave.h"
#include "app/shell/window_frame.h"

namespace qel::app {
namespace {

constexpr std::string_view DEFAULT_IDENTIFIER = "org.qel.terminal";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct LoadTimer {
  Application* application;
  unsigned generation;
};

#ifdef QEL_APP_TEST_HOOKS
char* volatile lost_block;

// Kept from inlining so that the report names them; the only pointer to the block is overwritten.
[[gnu::noinline]] void lose_memory() {
  lost_block = new char[4096];
  lost_block = nullptr;
}

// The same through GLib's allocator, as most of this program's memory is taken.
[[gnu::noinline]] void lose_glib_memory() {
  static const std::string text(4095, 'x');
  lost_block = g_strdup(text.c_str());
  lost_block = nullptr;
}

// A formatted string, which the C library allocates for GLib deep inside g_strdup_printf.
[[gnu::noinline]] void lose_formatted_text() {
  lost_block = g_strdup_printf("%04095d", 7);
  lost_block = nullptr;
}

// Objects never unreferenced, which GIO makes through inner functions of its own. A few: the
// leak check scans memory conservatively, and a stale copy of the last one's address left in a
// register or a stack slot of GIO's now and then keeps it from the report.
[[gnu::noinline]] void lose_object() {
  for (int i = 0; i < 4; ++i) {
    lost_block = reinterpret_cast<char*>(g_file_new_for_path("/qel-lost-object"));
    lost_block = nullptr;
  }
}
#endif

}  // namespace

Application::Application() : shell_(*this, pane_) {}

int Application::run(int argc, char** argv) {
  (void)argc;
  signal(SIGPIPE, SIG_IGN);
  // Placement and keep-above need X11: prefer it, XWayland included.
  gdk_set_allowed_backends("x11,wayland");
  std::error_code error;
  folders_ = bundle_folders(std::filesystem::read_symlink("/proc/self/exe", error));
  if (folders_.resources) info_ = parse_bundle_info(read_text(*folders_.resources / "Info.json"));
  std::string identifier = info_.identifier.value_or(std::string(DEFAULT_IDENTIFIER));
  if (!g_application_id_is_valid(identifier.c_str())) identifier = DEFAULT_IDENTIFIER;
  application_ = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(on_shutdown), this);
  // Without its web process there is no workspace to show: stop what quitting stops.
  on_helper_launch_failure([this] {
    owner_.shutdown();
    if (service_) service_->terminate();
  });
  for (int number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(number, +[](gpointer self) -> gboolean {
      static_cast<Application*>(self)->quit();
      return G_SOURCE_CONTINUE;
    }, this);
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application_), 1, arguments);
  g_object_unref(application_);
  return status;
}

void Application::on_activate(GtkApplication*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (self->started_) {  // a second launch: bring the window back, start nothing
    if (self->window_) gtk_window_present(self->window_);
    return;
  }
  self->started_ = true;
  self->start_up();
}

// Quitting stops the owner controller first, then the service we launched if it still runs.
// Nothing waits: the service ends on its own, and its sessions live on.
void Application::on_shutdown(GtkApplication*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  self->owner_.shutdown();
  self->destroy_all_tiles();
  if (self->service_) self->service_->terminate();
}

void Application::quit() {
  save_frame();
  save_panel_frame();
  g_application_quit(G_APPLICATION(application_));
}

void Application::start_up() {
  keep_f7_from_web_view_text_views();
  keep_stray_drag_leaves_from_web_views();
  watch_edit_keys(*this);
  follow_keys(*this);
  build_menus();
  build_window();
  pane_.build(application_, info_.identifier.value_or("org.qel.terminal.dev"));
  pane_.set_surface(surface_);
  pane_.changed = [this] { shell_.browser_state(); };
  pane_.attach = [this] { shell_.pane_attached(); };
  pane_.did_detach = [this] { shell_.pane_detached(); };
  restore_frame();
  if (!folders_.resources) return;  // no resource folder: nothing is started or loaded
  if (info_.workspace_config) {
    if (const auto workspace = read_pinned_workspace(*info_.workspace_config))
      shell_.workspace_found(*workspace);
    else
      set_title(std::string(TITLE_CONFIGURATION_UNAVAILABLE));
    return;
  }
  const auto plan = plan_launch(info_, folders_, computer_name(), [](const std::string& pattern) -> std::optional<std::string> {
                                  std::string buffer = pattern;
                                  if (!mkdtemp(buffer.data())) return std::nullopt;
                                  return buffer;
                                });
  if (plan.refusal) {
    set_title(*plan.refusal);
    return;
  }
  if (plan.title_before) set_title(*plan.title_before);
  service_ = std::make_unique<ServiceProcess>(
      [this](const WorkspaceAddress& workspace) { shell_.workspace_found(workspace); },
      [this](const std::optional<std::string>& reason) {
        shell_.service_exited();
        if (reason) show_stop_notice(stop_notice(*reason));
      });
  if (!service_->launch(plan.program.string(), plan.arguments)) {
    set_title(std::string(TITLE_COULD_NOT_START));
    return;
  }
  shell_.service_launched();
}

void Application::build_menus() {
  GMenu* bar = g_menu_new();
  std::map<std::string_view, GMenu*> menus;
  for (const auto& item : MENU_ITEMS) {
    auto& menu = menus[item.menu];
    if (!menu) {
      menu = g_menu_new();
      g_menu_append_submenu(bar, std::string(item.menu).c_str(), G_MENU_MODEL(menu));
    }
    const std::string detailed = "app." + std::string(item.action);
    GMenuItem* entry = g_menu_item_new(std::string(item.label).c_str(), detailed.c_str());
    const std::string accelerator(item.accelerator);
    if (item.menu == EDIT_MENU && !accelerator.empty()) {
      // Shown, and taken by each window itself (edit_keys.cpp): an application key would act
      // before the focused view sees it.
      g_menu_item_set_attribute(entry, "accel", "s", accelerator.c_str());
    } else if (!accelerator.empty()) {
      const char* accelerators[] = {accelerator.c_str(), nullptr};
      gtk_application_set_accels_for_action(application_, detailed.c_str(), accelerators);
    }
    g_menu_append_item(menu, entry);
    g_object_unref(entry);
  }
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
  for (auto& [label, menu] : menus) g_object_unref(menu);
  g_object_unref(bar);

  using Handler = void (*)(Application&);
  static const std::map<std::string_view, Handler> handlers = {
      {"quit", [](Application& a) { a.quit(); }},
      {"new-tab", [](Application& a) { a.shell_.new_workspace_tab(); }},
      {"copy", [](Application& a) { edit_where_the_keys_were(a, "copy"); }},
      {"paste", [](Application& a) { edit_where_the_keys_were(a, "paste"); }},
      {"select-all", [](Application& a) { edit_where_the_keys_were(a, "select-all"); }},
      {"reload", [](Application& a) { a.shell_.reload_view(); }},
      {"bridge-mini", [](Application& a) { a.shell_.show_bridge_mini(); }},
      {"open-browser", [](Application& a) { a.shell_.show_browser(); }},
      {"search-address", [](Application& a) { a.shell_.focus_browser_address(); }},
      {"access", [](Application& a) { a.owner_.show(a.application_, a.window_); }},
      {SHOW_TERMINAL_ACTION, [](Application& a) { a.shell_.show_terminal(); }},
#ifdef QEL_APP_TEST_HOOKS
      // Test builds only: ends the main page's web process, as a crash would.
      {"test-crash", [](Application& a) { webkit_web_view_terminate_web_process(a.web_); }},
      // Test builds only: loses memory of this program's own, which the leak check at exit must
      // report.
      {"test-leak", [](Application&) { lose_memory(); }},
      {"test-leak-glib", [](Application&) { lose_glib_memory(); }},
      {"test-leak-formatted", [](Application&) { lose_formatted_text(); }},
      {"test-leak-object", [](Application&) { lose_object(); }},
#endif
  };
  for (const auto& [name, handler] : handlers) {
    GSimpleAction* action = g_simple_action_new(std::string(name).c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                       const char* name = g_action_get_name(G_ACTION(action));
                       handlers.at(name)(*static_cast<Application*>(self));
                     }), this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    g_object_unref(action);
  }
#ifdef QEL_APP_TEST_HOOKS
  // Test builds only: evaluates its text in the main page, as a person's click there would.
  GSimpleAction* evaluate = g_simple_action_new("test-eval", G_VARIANT_TYPE_STRING);
  g_signal_connect(evaluate, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* script, gpointer self) {
                     static_cast<Application*>(self)->evaluate_in_main(g_variant_get_string(script, nullptr));
                   }), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(evaluate));
  g_object_unref(evaluate);
  // Test builds only: "<file>\n<script>" evaluates the script in the panel's page (or, by
  // "test-main-read", in the main page, by "test-tile-read", in the first pop-out tile's page)
  // and writes its value, as text, to the file (whole, by a rename), so that a test reads what
  // the page shows.
  for (const char* name : {"test-panel-read", "test-main-read", "test-tile-read"}) {
    GSimpleAction* read = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
    g_signal_connect(read, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant* parameter, gpointer self) {
                       auto* app = static_cast<Application*>(self);
                       const std::string_view name = g_action_get_name(G_ACTION(action));
                       WebKitWebView* page = app->web_;
                       if (name == "test-panel-read") page = app->panel_web_;
                       if (name == "test-tile-read")
                         page = app->tiles_.empty() ? nullptr : app->tiles_.begin()->second.view;
                       const std::string text = g_variant_get_string(parameter, nullptr);
                       const auto newline = text.find('\n');
                       if (!page || newline == std::string::npos) return;
                       webkit_web_view_evaluate_javascript(
                           page, text.c_str() + newline + 1, -1, nullptr, nullptr, nullptr,
                           +[](GObject* view, GAsyncResult* result, gpointer file) {
                             GError* error = nullptr;
                             JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                             char* answer = value ? jsc_value_to_string(value) : g_strdup(error->message);
                             const std::string path = static_cast<char*>(file);
                             g_file_set_contents((path + ".part").c_str(), answer, -1, nullptr);
                             std::rename((path + ".part").c_str(), path.c_str());
                             g_free(answer);
                             g_free(file);
                             if (value) g_object_unref(value);
                             if (error) g_error_free(error);
                           },
                           g_strndup(text.c_str(), newline));
                     }), this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(read));
    g_object_unref(read);
  }
#endif
}

void Application::build_window() {
  web_ = make_workspace_view(*this);
  GtkWidget* window = gtk_application_window_new(application_);
  window_ = GTK_WINDOW(window);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_window_set_title(window_, std::string(TITLE).c_str());
  gtk_window_set_default_size(window_, 1220, 800);
  gtk_widget_set_size_request(window, 680, 440);
  // The window's web view must outlive a close while other windows still use its process:
  // closing hides it, and the application quits once no window is visible.
  gtk_window_set_hide_on_close(window_, TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  // The menu bar lies on the window's dark ground: its labels in the page's light text colour
  // (the theme's dark text was barely readable there).
  gtk_css_provider_load_from_data(css,
                                  "window.qel-main { background-color: #111519; }"
                                  " window.qel-main > menubar > item { color: #d8dee9; }"
                                  " label.qel-stop-notice { color: #d8dee9; background-color: #1b2128;"
                                  " padding: 18px 24px; border-radius: 6px; font-size: 15px; }",
                                  -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_add_css_class(window, "qel-main");
  use_workspace_ground(window_);  // from its first frame on, before GTK draws
  surface_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_overlay_set_child(surface_, GTK_WIDGET(web_));
  g_signal_connect(surface_, "get-child-position", G_CALLBACK(place_overlay_child), this);
  gtk_window_set_child(window_, GTK_WIDGET(surface_));
  // Keys typed from the window's first showing are the workspace's: held until its page is ready.
  gtk_window_set_focus(window_, GTK_WIDGET(web_));
  install_drop_target(GTK_WIDGET(web_), *this);
  g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     static_cast<Application*>(self)->save_frame();
                     return FALSE;
                   }), this);
  g_signal_connect(window, "notify::visible", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<Application*>(self)->quit_when_nothing_visible();
                   }), this);
}

// Why the service stopped and what to do, over the workspace in the middle of the window: light
// text on the window's ground, selectable so that a command in it can be copied.
void Application::show_stop_notice(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 90);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_add_css_class(label, "qel-stop-notice");
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_overlay_add_overlay(surface_, label);
#ifdef QEL_APP_TEST_HOOKS
  std::string line = text;
  for (char& c : line)
    if (c == '\n') c = '|';
  g_printerr("test: stop notice %s\n", line.c_str());
#endif
}

// The browser pane takes exactly the frame the page gave it (its margins and requested size),
// even one smaller than its controls need: what does not fit is cut off at its edges. GTK
// would otherwise widen it to its natural size, over the page around it.
gboolean Application::place_overlay_child(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self) {
  if (child != static_cast<Application*>(self)->pane_.view()) return FALSE;
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(child, &width, &height);
  if (width < 1 || height < 1) return FALSE;
  gtk_widget_set_overflow(child, GTK_OVERFLOW_HIDDEN);
  *allocation = GdkRectangle{0, 0, gtk_widget_get_margin_start(child) + width, gtk_widget_get_margin_top(child) + height};
  return TRUE;
}

void Application::quit_when_nothing_visible() {
  for (GList* item = gtk_application_get_windows(application_); item; item = item->next)
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) return;
  g_application_quit(G_APPLICATION(application_));
}

void Application::restore_frame() {
  const auto text = Defaults(Defaults::default_file()).string(std::string(MAIN_FRAME_KEY));
  saved_frame_ = text ? usable_saved_frame(*text, monitor_rectangles()) : std::nullopt;
  if (saved_frame_)
    gtk_window_set_default_size(window_, int(saved_frame_->width), int(saved_frame_->height));
  // The window manager gives the frame its borders while mapping it: place it once mapped,
  // when the borders are known, then check twice that it stayed.
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  gtk_window_present(window_);
}

void Application::on_realize(GtkWidget* window, gpointer self) {
  static_cast<Application*>(self)->watch_minimize();
  g_signal_connect(gtk_native_get_surface(GTK_NATIVE(window)), "notify::mapped", G_CALLBACK(on_mapped), self);
}

void Application::on_mapped(GdkSurface* surface, GParamSpec*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!gdk_surface_get_mapped(surface)) return;
  g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(on_mapped), data);
#ifdef QEL_APP_TEST_HOOKS
  // Test builds only: which renderer GTK chose for the window, so that a test can tell that it
  // draws as it does for users.
  if (GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(self->window_)))
    g_printerr("test: renderer %s\n", G_OBJECT_TYPE_NAME(renderer));
#endif
  if (self->saved_frame_) {
    // GTK sizes a newly mapped window once more after the map: set the frame just after.
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* self = static_cast<Application*>(data);
      set_outer_frame(self->window_, *self->saved_frame_);
      return G_SOURCE_REMOVE;
    }, self);
    g_timeout_add(250, check_frame, self);
    g_timeout_add(1000, check_frame, self);
    return;
  }
  // Centred on the first monitor. The client's size may not be final yet; the borders are.
  const auto borders = frame_borders(self->window_);
  const auto monitors = monitor_rectangles();
  if (!borders || monitors.empty()) return;
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(self->window_, &width, &height);
  const Rect& monitor = monitors.front();
  move_outer_frame(self->window_, monitor.x + std::max(0.0, (monitor.width - width - borders->width) / 2),
                   monitor.y + std::max(0.0, (monitor.height - height - borders->height) / 2));
}

gboolean Application::check_frame(gpointer data) {
  auto* self = static_cast<Application*>(data);
  const auto current = outer_frame(self->window_);
  if (current && frame_needs_restoring(*current, *self->saved_frame_))
    set_outer_frame(self->window_, *self->saved_frame_);
  return G_SOURCE_REMOVE;
}

// GTK 4 has no move signal: the frame is recorded when the window is closed or the
// application quits.
void Application::save_frame() {
  if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  const auto frame = outer_frame(window_);
  if (!frame) return;
  Rect monitor{};
  for (const auto& candidate : monitor_rectangles())
    if (frame->intersects(candidate)) {
      monitor = candidate;
      break;
    }
  Defaults(Defaults::default_file()).set_string(std::string(MAIN_FRAME_KEY), format_saved_frame(*frame, monitor));
}

// On the focused view of `window`: a web view's page, or a widget's own clipboard actions.
void Application::edit_command(GtkWindow* window, std::string_view action) {
  static const std::map<std::string_view, std::pair<const char*, const char*>> commands = {
      {"copy", {WEBKIT_EDITING_COMMAND_COPY, "clipboard.copy"}},
      {"paste", {WEBKIT_EDITING_COMMAND_PASTE, "clipboard.paste"}},
      {"select-all", {WEBKIT_EDITING_COMMAND_SELECT_ALL, "selection.select-all"}},
  };
  const auto command = commands.find(action);
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (!focus || command == commands.end()) return;
  if (GtkWidget* view = gtk_widget_get_ancestor(focus, WEBKIT_TYPE_WEB_VIEW)) {
    if (action == "paste" && hold_paste_until_page(WEBKIT_WEB_VIEW(view))) return;
    if (action == "copy") {
      // Only what the page has to copy (a selection, or one its page answers for): with nothing,
      // the clipboard stays as it was.
      webkit_web_view_can_execute_editing_command(
          WEBKIT_WEB_VIEW(view), WEBKIT_EDITING_COMMAND_COPY, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer) {
            if (webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result,
                                                                   nullptr))
              webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view),
                                                      WEBKIT_EDITING_COMMAND_COPY);
          },
          nullptr);
      return;
    }
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command->second.first);
    return;
  }
  gtk_widget_activate_action(focus, command->second.second, nullptr);
}

// The window the person is in: the one that last had the keyboard.
GtkWindow* Application::active_window() const {
  GtkWindow* active = application_ ? gtk_application_get_active_window(application_) : nullptr;
  return active ? active : window_;
}

std::string Application::title() const {
  const char* text = window_ ? gtk_window_get_title(window_) : nullptr;
  return text ? text : "";
}

void Application::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(window_, title.c_str());
}

// A command for a page not ready yet (the window's first moments, a reload) runs once it is.
void Application::evaluate_in_main(const std::string& script) {
  if (hold_script_until_page(web_, script)) return;
  webkit_web_view_evaluate_javascript(web_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// WebKitGTK has no time-out per request: a load not committed after 60 s is stopped, which
// fails it before commit and so retries like any unreachable service.
void Application::load(ViewRole view, const std::string& url) {
  if (view == ViewRole::panel && panel_web_) webkit_web_view_load_uri(panel_web_, url.c_str());
  if (view != ViewRole::main) return;
  load_started();
  webkit_web_view_load_uri(web_, url.c_str());
  auto* timer = new LoadTimer{this, ++load_generation_};
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 60, +[](gpointer data) -> gboolean {
    auto* timer = static_cast<LoadTimer*>(data);
    auto* self = timer->application;
    if (timer->generation == self->load_generation_ && !self->committed_)
      webkit_web_view_stop_loading(self->web_);
    return G_SOURCE_REMOVE;
  }, timer, +[](gpointer data) { delete static_cast<LoadTimer*>(data); });
}

void Application::schedule_retry() {
  g_timeout_add(2000, +[](gpointer self) -> gboolean {
    static_cast<Application*>(self)->shell_.retry_due();
    return G_SOURCE_REMOVE;
  }, this);
}

void Application::add_recovery_script() {
  if (recovery_script_) return;
  recovery_script_ = webkit_user_script_new(std::string(scripts::RECOVER_POPOUTS).c_str(),
                                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web_), recovery_script_);
}

void Application::remove_recovery_script() {
  if (!recovery_script_) return;
  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(web_), recovery_script_);
  webkit_user_script_unref(recovery_script_);
  recovery_script_ = nullptr;
}

void Application::toggle_fullscreen() {
  if (gtk_window_is_fullscreen(window_)) gtk_window_unfullscreen(window_);
  else gtk_window_fullscreen(window_);
}

void Application::focus_main_view() { gtk_widget_grab_focus(GTK_WIDGET(web_)); }

Rect Application::surface_size() const {
  return Rect{0, 0, double(gtk_widget_get_width(GTK_WIDGET(surface_))),
              double(gtk_widget_get_height(GTK_WIDGET(surface_)))};
}

ViewRole Application::role_of(WebKitWebView* view) const {
  if (view == web_) return ViewRole::main;
  if (view == panel_web_) return ViewRole::panel;
  return tiles_.contains(reinterpret_cast<TileKey>(view)) ? ViewRole::tile : ViewRole::other;
}

}  // namespace qel::app
