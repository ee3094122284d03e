// Keys typed into a workspace view before its page is ready for them: held from the view's first
// showing, and again while a load of it is under way or its page's process has ended, until the
// page asks for them (the decisions are app/logic/keys_ahead.h), with what is pasted among them
// in its place. Without this they went to a view with no page.
#include <webkit/webkit.h>

#include <string>
#include <utility>
#include <vector>

#include "app/logic/keys_ahead.h"
#include "app/shell/application.h"

namespace qel::app {
namespace {

constexpr const char* KEYS_AHEAD = "qel-keys-ahead";
// What the web-process extension sends when the page's qelTypedAhead handler is posted to.
constexpr const char* PAGE_ASKS = "qel-typed-ahead";

KeysAhead& keys_of(gpointer view) {
  return *static_cast<KeysAhead*>(g_object_get_data(G_OBJECT(view), KEYS_AHEAD));
}

// Scripts kept for the page until it has asked for its keys.
constexpr const char* SCRIPTS_AHEAD = "qel-scripts-ahead";

std::vector<std::string>& scripts_of(gpointer view) {
  return *static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(view), SCRIPTS_AHEAD));
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Before the view sees the key, and before its input method does.
gboolean key_pressed(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer) {
  KeysAhead& keys = keys_of(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
  if (!keys.holding()) return FALSE;
  char text[8] = {};
  if (const gunichar character = gdk_keyval_to_unicode(keyval))
    text[g_unichar_to_utf8(character, text)] = '\0';
  const char* name = gdk_keyval_name(keyval);
  const auto key = typed_key({name ? name : "", text, (state & GDK_CONTROL_MASK) != 0,
                              (state & GDK_ALT_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                              (state & (GDK_META_MASK | GDK_SUPER_MASK)) != 0});
  return key && keys.typed(*key);
}

// The script goes to the page before any key that comes after it; then the scripts kept for
// the page, once it takes keys.
void hand_to_page(WebKitWebView* view, const std::optional<std::string>& script) {
  if (script) evaluate(view, *script);
  if (!keys_of(view).holding())
    for (const auto& kept : std::exchange(scripts_of(view), {})) evaluate(view, kept);
#ifdef QEL_APP_TEST_HOOKS
  // The window tests' page learns that keys typed from now on reach it, and only then types.
  webkit_web_view_evaluate_javascript(view, "window.qelTestKeysReachPage?.()", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#endif
}

gboolean page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), PAGE_ASKS) != 0) return FALSE;
  KeysAhead& keys = keys_of(view);
  const auto script = keys.page_asks();
  if (!keys.holding()) hand_to_page(view, script);  // else a paste among them waits for its text
  return TRUE;
}

// A clipboard whose owner never answers would hold the keys for good: the read is given up
// after this long, and the keys are lost with it.
constexpr guint PASTE_READ_SECONDS = 5;

struct PasteRead {
  WebKitWebView* view;  // held until the clipboard answers
  std::uint64_t paste;
  GCancellable* cancel;
  guint timer;
  bool given_up = false;
};

void paste_read(GObject* clipboard, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<PasteRead*>(data);
  char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr);
  if (!read->given_up) {
    g_source_remove(read->timer);
    std::optional<std::string> pasted;
    if (text) pasted = text;
    if (const auto script = keys_of(read->view).pasted(read->paste, std::move(pasted)))
      hand_to_page(read->view, script);
  }
  g_free(text);
  g_object_unref(read->cancel);
  g_object_unref(read->view);
  delete read;
}

// The clipboard did not answer in time: the keys are lost with the paste, and the read is
// cancelled (it still ends in paste_read).
gboolean paste_read_given_up(gpointer data) {
  auto* read = static_cast<PasteRead*>(data);
  read->given_up = true;
  if (const auto script =
          keys_of(read->view).pasted(read->paste, std::nullopt, KeysLost::no_answer))
    hand_to_page(read->view, script);
  g_cancellable_cancel(read->cancel);
  return G_SOURCE_REMOVE;
}

void hold_again(WebKitWebView* view) { keys_of(view).page_loading(); }

}  // namespace

bool hold_paste_until_page(WebKitWebView* view) {
  if (!g_object_get_data(G_OBJECT(view), KEYS_AHEAD)) return false;
  const auto paste = keys_of(view).paste_begins();
  if (!paste) return false;
  auto* read = new PasteRead{WEBKIT_WEB_VIEW(g_object_ref(view)), *paste, g_cancellable_new(), 0};
  read->timer = g_timeout_add_seconds(PASTE_READ_SECONDS, paste_read_given_up, read);
  gdk_clipboard_read_text_async(gtk_widget_get_clipboard(GTK_WIDGET(view)), read->cancel,
                                paste_read, read);
  return true;
}

bool hold_script_until_page(WebKitWebView* view, const std::string& script) {
  if (!g_object_get_data(G_OBJECT(view), KEYS_AHEAD) || !keys_of(view).holding()) return false;
  scripts_of(view).push_back(script);
  return true;
}

void hold_keys_until_page(WebKitWebView* view) {
  g_object_set_data_full(
      G_OBJECT(view), KEYS_AHEAD, new KeysAhead(),
      +[](gpointer keys) { delete static_cast<KeysAhead*>(keys); });
  g_object_set_data_full(
      G_OBJECT(view), SCRIPTS_AHEAD, new std::vector<std::string>(),
      +[](gpointer scripts) { delete static_cast<std::vector<std::string>*>(scripts); });
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(key_pressed), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(view), keys);
  g_signal_connect(view, "user-message-received", G_CALLBACK(page_message), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) hold_again(view);
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason,
                                  gpointer) { hold_again(view); }),
                   nullptr);
}

}  // namespace qel::app
