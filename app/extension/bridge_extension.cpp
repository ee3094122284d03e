// Runs inside WebKit's web processes. In the main frame of every page it defines
// window.webkit.messageHandlers.qelWorkspace.postMessage(body), which sends the body as JSON
// together with the frame's URL to the exact web view that shows the page. The application
// then knows the view, the frame and the origin of every bridge message; subframes get no
// handler at all. Beside it, window.webkit.messageHandlers.qelTypedAhead.postMessage() tells the
// view that the page is ready for the keys typed into its window before it was, and
// window.webkit.messageHandlers.qelPaste.postMessage() asks the view to paste where the page has
// its focus, when the person's paste key has come to the page. It also answers
// the application's questions for the page's window.name and for whether files dropped at a
// point would go to a session, so that no script result has to be read in the application's
// own process.
#include <jsc/jsc.h>
#include <webkit/webkit-web-process-extension.h>

#include <initializer_list>

namespace {

constexpr const char* MESSAGE_NAME = "qel-bridge";
// The page is ready for the keys typed into its window before it was.
constexpr const char* TYPED_AHEAD_MESSAGE = "qel-typed-ahead";
constexpr const char* WINDOW_NAME_MESSAGE = "qel-window-name";
// The person's paste key came to the page: paste now, after the keys before it.
constexpr const char* PASTE_MESSAGE = "qel-paste";
// Would files dropped at (x, y) go to a session? Asked before any file is copied for the drop.
constexpr const char* DROP_TAKES_MESSAGE = "qel-drop-takes";

void post_message(JSCValue* body, gpointer user_data) {
  auto* page = static_cast<WebKitWebPage*>(user_data);
  // JSON.stringify's rules: a body that is not serialisable sends "null", judged as no object.
  char* json = jsc_value_to_json(body, 0);
  const char* uri = webkit_web_page_get_uri(page);  // the main frame's, the only one posting
  GVariant* parameters = g_variant_new("(ss)", json ? json : "null", uri ? uri : "");
  g_free(json);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(MESSAGE_NAME, parameters),
                                       nullptr, nullptr, nullptr);
}

void send_to_view(WebKitWebPage* page, const char* name) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, nullptr), nullptr,
                                       nullptr, nullptr);
}

void ask_for_typed_ahead(JSCValue*, gpointer user_data) {
  send_to_view(static_cast<WebKitWebPage*>(user_data), TYPED_AHEAD_MESSAGE);
}

// Sent at once, while the page handles the key: the view runs the paste before it passes on any
// key typed after this one.
void ask_for_paste(JSCValue*, gpointer user_data) {
  send_to_view(static_cast<WebKitWebPage*>(user_data), PASTE_MESSAGE);
}

// An object whose postMessage(body) calls `post` with the page.
JSCValue* message_handler(JSCContext* context, GCallback post, WebKitWebPage* page) {
  JSCValue* function = jsc_value_new_function(context, "postMessage", post, page, nullptr,
                                              G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(handler, "postMessage", function);
  g_object_unref(function);
  return handler;
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* handler = message_handler(context, G_CALLBACK(post_message), page);
  JSCValue* typed_ahead = message_handler(context, G_CALLBACK(ask_for_typed_ahead), page);
  JSCValue* paste = message_handler(context, G_CALLBACK(ask_for_paste), page);
  JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(handlers, "qelWorkspace", handler);
  jsc_value_object_set_property(handlers, "qelTypedAhead", typed_ahead);
  jsc_value_object_set_property(handlers, "qelPaste", paste);
  JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(webkit, "messageHandlers", handlers);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, "webkit", webkit);
  for (JSCValue* value : {global, webkit, handlers, handler, typed_ahead, paste})
    g_object_unref(value);
  g_object_unref(context);
}

// The page's own global object, and its context in `context`.
JSCValue* page_global(WebKitWebPage* page, JSCContext** context) {
  // WebKit marks the page's main frame deprecated and offers nothing else that reaches the
  // page's own global object from here.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  *context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return jsc_context_get_global_object(*context);
}

// Replies (known, takes): whether the page answers window.qelDropTakes(x, y), and its answer.
void answer_drop_takes(WebKitWebPage* page, WebKitUserMessage* message) {
  double x = 0, y = 0;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const bool point = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(dd)"));
  if (point) g_variant_get(parameters, "(dd)", &x, &y);
  JSCContext* context = nullptr;
  JSCValue* global = page_global(page, &context);
  JSCValue* ask = jsc_value_object_get_property(global, "qelDropTakes");
  const bool known = point && ask && jsc_value_is_function(ask);
  JSCValue* answer = known ? jsc_value_function_call(ask, G_TYPE_DOUBLE, x, G_TYPE_DOUBLE, y, G_TYPE_NONE) : nullptr;
  const bool takes = answer && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer);
  jsc_context_clear_exception(context);
  webkit_user_message_send_reply(
      message, webkit_user_message_new(DROP_TAKES_MESSAGE, g_variant_new("(bb)", known && answer, takes)));
  for (JSCValue* value : {answer, ask, global})
    if (value) g_object_unref(value);
  g_object_unref(context);
}

// Replies (true, name) when the main frame's window.name is a string, else (false, "").
gboolean answer_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), DROP_TAKES_MESSAGE) == 0) {
    answer_drop_takes(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), WINDOW_NAME_MESSAGE) != 0) return FALSE;
  JSCContext* context = nullptr;
  JSCValue* global = page_global(page, &context);
  JSCValue* name = jsc_value_object_get_property(global, "name");
  const bool is_string = name && jsc_value_is_string(name);
  char* text = is_string ? jsc_value_to_string(name) : nullptr;
  webkit_user_message_send_reply(message, webkit_user_message_new(
      WINDOW_NAME_MESSAGE, g_variant_new("(bs)", is_string && text, text ? text : "")));
  g_free(text);
  if (name) g_object_unref(name);
  g_object_unref(global);
  g_object_unref(context);
  return TRUE;
}

void page_created(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(answer_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), nullptr);
}
