// The memory saver inside the pane: its 60 s timer, the system's low-memory warnings, the
// controllers that stamp the selected tab as touched, the draft guard and media questions put
// to a page in the probe's own script world, and what putting a tab to sleep does to the pane.
#include <memory>

#include "app/browser/draft_guard.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"
#include "app/browser/pane/saver_host.h"

namespace qel::app::browser {
namespace {

// Timers on the pane's main loop; the returned function removes one that has not fired.
std::function<void()> after(double seconds, std::function<void()> fire) {
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fire)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return [source] { g_source_remove(source); };
}

// Runs a script in the view's probe world; the evaluation holds the view until it answers.
Evaluate evaluate_in(WebKitWebView* view) {
  return [view](std::string_view script, std::function<void(ProbeResult)> handler) {
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), std::string(PROBE_WORLD).c_str(), nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(ProbeResult)>> handler(static_cast<std::function<void(ProbeResult)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          ProbeResult answer;
          if (error) {
            answer.kind = ProbeResult::Kind::Error;
            g_error_free(error);
          } else if (value && jsc_value_is_boolean(value)) {
            answer = {ProbeResult::Kind::Boolean, static_cast<bool>(jsc_value_to_boolean(value))};
          }
          if (value) g_object_unref(value);
          (*handler)(answer);
        },
        new std::function<void(ProbeResult)>(std::move(handler)));
  };
}

}  // namespace

void BrowserPane::start_saver() {
  saver_host_ = std::make_unique<Saver>(*this);
  memory_saver_ = std::make_unique<MemorySaver>(list_, *saver_host_);
  memory_saver_->enabled = gtk_check_button_get_active(GTK_CHECK_BUTTON(saver_));
  saver_timer_ = g_timeout_add_seconds(SAVER_PERIOD_SECONDS, +[](gpointer self) -> gboolean {
    static_cast<BrowserPane*>(self)->run_saver(false);
    return G_SOURCE_CONTINUE;
  }, this);
  // Every level of warning is memory pressure. Without a monitor on the system bus the source
  // stays silent, and the timer and the tab operations still run passes.
  memory_monitor_ = g_memory_monitor_dup_default();
  if (memory_monitor_)
    g_signal_connect_swapped(memory_monitor_, "low-memory-warning",
                             G_CALLBACK(+[](BrowserPane* self) { self->run_saver(true); }), this);

  // Presses and keys reach the pane's root first, in the capture phase; neither is claimed.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(keys, "key-pressed", G_CALLBACK(+[](BrowserPane* self) -> gboolean {
                             self->touched(true);
                             return FALSE;
                           }), this);
  gtk_widget_add_controller(root_, keys);
  GtkGesture* clicks = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), 1);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(clicks), GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(clicks, "pressed", G_CALLBACK(+[](BrowserPane* self) { self->touched(false); }), this);
  gtk_widget_add_controller(root_, GTK_EVENT_CONTROLLER(clicks));
}

void BrowserPane::stop_saver() {
  if (saver_timer_) g_source_remove(saver_timer_);
  saver_timer_ = 0;
  if (memory_monitor_) {
    g_signal_handlers_disconnect_by_data(memory_monitor_, this);
    g_object_unref(memory_monitor_);
    memory_monitor_ = nullptr;
  }
}

void BrowserPane::run_saver(bool pressure) {
  if (memory_saver_) memory_saver_->pass(pressure, now());
}

void BrowserPane::toggle_saver() {
  const bool on = gtk_check_button_get_active(GTK_CHECK_BUTTON(saver_));
  defaults_.set_boolean(std::string(MEMORY_SAVER_KEY), on);
  if (!memory_saver_) return;
  memory_saver_->enabled = on;
  if (on) run_saver(false);
}

// A press anywhere in the pane touches the selected tab; a key only when the focus is inside
// its web view (typing an address does not count).
void BrowserPane::touched(bool key) {
  Tab* tab = list_.selected();
  if (!tab) return;
  if (key) {
    WebKitWebView* view = view_of(tab->id);
    GtkRoot* root = gtk_widget_get_root(root_);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    if (!view || !focus || (focus != GTK_WIDGET(view) && !gtk_widget_is_ancestor(focus, GTK_WIDGET(view)))) return;
  }
  tab->interacted_at = now();
}

void BrowserPane::ask_draft_guard(WebKitWebView* view, std::function<void(bool)> answer) {
  may_sleep(probe_time_out_, after, evaluate_in(view),
            [life = std::weak_ptr<int>(life_), answer = std::move(answer)](bool may_discard) {
              if (life.lock()) answer(may_discard);
            });
}

// Audio the view reports as playing, or a playing `video` or `audio` element; an error or
// silence counts as playing.
void BrowserPane::ask_media(WebKitWebView* view, std::function<void(bool)> answer) {
  if (webkit_web_view_is_playing_audio(view)) {
    answer(true);
    return;
  }
  first_answer(MEDIA_PROBE_SCRIPT, probe_time_out_, after, evaluate_in(view),
               [life = std::weak_ptr<int>(life_), answer = std::move(answer)](std::optional<ProbeResult> result) {
                 if (life.lock()) answer(!result || result->kind != ProbeResult::Kind::Boolean || result->value);
               });
}

// The tab keeps the page's address when it passes the public-web test, and its title when it
// has one; the web view and its web process go.
void BrowserPane::put_to_sleep(const std::string& id) {
  Tab* tab = list_.find(id);
  WebKitWebView* view = view_of(id);
  if (!tab || !view) return;
  if (const char* uri = webkit_web_view_get_uri(view)) list_.record_url(*tab, uri);
  if (const char* title = webkit_web_view_get_title(view); title && *title) list_.record_title(*tab, std::string(title));
  drop_page(id);
  tab->awake = false;
  tab->page_title.reset();
  update_tabs();
}

}  // namespace qel::app::browser
