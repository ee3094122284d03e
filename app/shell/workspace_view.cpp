// The main web view and its signals: navigation policy, load outcomes, crashes, page dialogs,
// capture permissions and bridge messages, each handed to the shell's decisions.
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/browser/pane/file_chooser.h"
#include "app/shell/application.h"

namespace qel::app {
namespace {

constexpr const char* EXTENSION_FOLDER = "/../lib/qel-terminal";
constexpr const char* BRIDGE_MESSAGE = "qel-bridge";

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, Application* app) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  // A new window is decided where it is created, or a public link would open twice.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  (void)view;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (app->shell().decide_navigation(uri ? uri : "", link) == NavigationDecision::allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new window: a pop-out tile when the request is the workspace's tile page, otherwise none
// (a clicked public link goes to the browser pane). WebKit loads the page into the view.
GtkWidget* create_view(WebKitWebView* requester, WebKitNavigationAction* action, Application* app) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* page = webkit_web_view_get_uri(requester);
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!app->shell().accept_new_window(app->role_of(requester), page ? page : "", uri ? uri : "", link))
    return nullptr;
  return GTK_WIDGET(app->open_tile(requester));
}

TileKey key_of(WebKitWebView* view) { return reinterpret_cast<TileKey>(view); }

// FINISHED follows a failed load too: that one is not a finished load.
constexpr const char* LOAD_FAILED = "qel-load-failed";

void load_changed(WebKitWebView* view, WebKitLoadEvent event, Application* app) {
  const ViewRole role = app->role_of(view);
  if (role != ViewRole::main) {
    if (event == WEBKIT_LOAD_STARTED) g_object_set_data(G_OBJECT(view), LOAD_FAILED, nullptr);
    if (event == WEBKIT_LOAD_FINISHED && !g_object_steal_data(G_OBJECT(view), LOAD_FAILED))
      app->shell().load_finished(role, key_of(view));
    return;
  }
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      app->load_started();
      break;
    case WEBKIT_LOAD_COMMITTED:
      app->load_committed();
      break;
    case WEBKIT_LOAD_FINISHED:
      // FINISHED follows a failed load too: that one is not a finished load.
      if (!app->take_failed()) app->shell().load_finished(role);
      break;
    default:
      break;
  }
}

gboolean load_failed(WebKitWebView* view, WebKitLoadEvent event, char*, GError* error, Application* app) {
  const ViewRole role = app->role_of(view);
  if (role == ViewRole::main) app->mark_failed();
  else g_object_set_data(G_OBJECT(view), LOAD_FAILED, GINT_TO_POINTER(1));
  const bool committed = event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED;
  const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  app->shell().load_failed(role, committed, cancelled);
  return TRUE;  // no error page
}

void process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, Application* app) {
  app->shell().process_crashed(app->role_of(view), key_of(view));
}

// A long run without spaces gets an invisible break opportunity (U+200B) every 40 characters:
// one long word would otherwise widen the sheet past the screen, its buttons out of reach
// (and GTK's character wrapping takes seconds to measure such a word).
std::string breakable(const char* text) {
  std::string out;
  int run = 0;
  for (const char* at = text; *at; at = g_utf8_next_char(at)) {
    const gunichar scalar = g_utf8_get_char(at);
    run = g_unichar_isspace(scalar) ? 0 : run + 1;
    if (run > 40) {
      out += "\u200b";
      run = 1;
    }
    out.append(at, g_utf8_next_char(at) - at);
  }
  return out;
}

gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, Application* app) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      if (!app->shell().answers_confirm(app->role_of(view))) {
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
      }
      const char* message = webkit_script_dialog_get_message(dialog);
      gchar* first = g_utf8_substring(message, 0, std::min<glong>(g_utf8_strlen(message, -1), 1000));
      GtkWidget* sheet = gtk_message_dialog_new(app->window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "QEL Terminal");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(sheet), "%s", breakable(first).c_str());
      g_free(first);
      gtk_dialog_add_buttons(GTK_DIALOG(sheet), "Cancel", GTK_RESPONSE_CANCEL, "Continue", GTK_RESPONSE_ACCEPT, nullptr);
      webkit_script_dialog_ref(dialog);
      g_signal_connect(sheet, "response", G_CALLBACK(+[](GtkDialog* sheet, int response, gpointer data) {
                         auto* dialog = static_cast<WebKitScriptDialog*>(data);
                         webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_ACCEPT);
                         webkit_script_dialog_close(dialog);
                         webkit_script_dialog_unref(dialog);
                         gtk_window_destroy(GTK_WINDOW(sheet));
                       }), dialog);
      gtk_window_present(GTK_WINDOW(sheet));
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // reloads are never held up
      return TRUE;
    default:  // alerts and prompts show nothing; a prompt answers null
      return TRUE;
  }
}

gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, Application* app) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The request carries no origin: the view's page is the one asking.
    const char* uri = webkit_web_view_get_uri(view);
    allow = app->shell().grants_capture(uri ? uri : "", webkit_user_media_permission_is_for_audio_device(media),
                                        webkit_user_media_permission_is_for_video_device(media));
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

// An upload field of the workspace (a tile's upload button): the person chooses files over the
// view's window, one chooser at a time.
gboolean file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, Application*) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  GtkWindow* window = GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window)) || browser::chooser_open(window))
    webkit_file_chooser_request_cancel(request);
  else
    browser::choose_files(window, request, "Choose files to upload");
  return TRUE;
}

gboolean user_message(WebKitWebView* view, WebKitUserMessage* message, Application* app) {
  if (g_strcmp0(webkit_user_message_get_name(message), BRIDGE_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* body = nullptr;
  const char* frame = nullptr;
  g_variant_get(parameters, "(&s&s)", &body, &frame);
  // The extension posts from main frames only.
  app->shell().message(app->role_of(view), true, frame, body);
  return TRUE;
}

// The extension lives in "<exe dir>/../lib/qel-terminal". WebKit's sandbox shows its web
// processes only the paths it is given, so the folder is added to it by its resolved name.
std::string extension_folder() {
  char* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (!executable) return {};
  char* folder = g_path_get_dirname(executable);
  const std::string relative = std::string(folder) + EXTENSION_FOLDER;
  g_free(folder);
  g_free(executable);
  char* resolved = realpath(relative.c_str(), nullptr);
  if (!resolved) return {};
  std::string path = resolved;
  free(resolved);
  return path;
}

void initialize_extensions(WebKitWebContext* context, gpointer) {
  const std::string folder = extension_folder();
  if (!folder.empty()) webkit_web_context_set_web_process_extensions_directory(context, folder.c_str());
}

}  // namespace

void connect_view_signals(WebKitWebView* view, Application& app) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
#ifdef QEL_APP_TEST_HOOKS
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);  // test builds: a microphone to grant
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(create_view), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &app);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(process_terminated), &app);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), &app);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request), &app);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(file_chooser), &app);
  g_signal_connect(view, "user-message-received", G_CALLBACK(user_message), &app);
  take_paste_requests(view, app);
}

WebKitWebView* make_workspace_view(Application& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  if (const std::string folder = extension_folder(); !folder.empty())
    webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  g_signal_connect(context, "initialize-web-process-extensions", G_CALLBACK(initialize_extensions), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  const GdkRGBA transparent{0, 0, 0, 0};  // the window's colour shows until the page paints
  webkit_web_view_set_background_color(view, &transparent);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  connect_view_signals(view, app);
  hold_keys_until_page(view);
  return view;
}

}  // namespace qel::app
