// Downloads: accepted only from the tab in view, saved only where the person chooses in a save
// panel and never over anything at that path, reported once in the status line, and marked with
// the origin they came from.
#include "app/browser/downloads.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/download.h"
#include "app/browser/pane/guard_response.h"
#include "app/browser/pane/page.h"
#include "app/logic/browser_allowed.h"

namespace qel::app::browser {

void BrowserPane::watch_downloads() {
  g_signal_connect(session_, "download-started",
                   G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, BrowserPane* self) {
                     self->receive_download(download);
                   }), this);
}

void BrowserPane::receive_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWindow* window = view ? window_of(GTK_WIDGET(view)) : nullptr;
  DownloadStart start;
  start.selection_in_range = list_.selected() != nullptr;
  start.from_selected_live_view = view && view == selected_live_view();
  start.pane_hidden = !gtk_widget_get_visible(root_);
  start.view_in_window = window != nullptr;
  if (!accept_download(start)) {
    webkit_download_cancel(download);
    set_status(STATUS_BACKGROUND_DOWNLOAD);
    return;
  }
  downloads_[download] = std::make_unique<Download>(download, window, ++download_serial_);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, const char* suggested, BrowserPane* self) -> gboolean {
                     return self->decide_destination(download, suggested);
                   }), this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, BrowserPane* self) {
                     self->download_ended(download, error);
                   }), this);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, BrowserPane* self) {
                     self->download_ended(download, nullptr);
                   }), this);
  set_status(STATUS_DOWNLOAD_STARTED);
}

// The save panel runs while the download waits; its answer comes in destination_chosen.
bool BrowserPane::decide_destination(WebKitDownload* download, const char* suggested) {
  const auto found = downloads_.find(download);
  if (found == downloads_.end()) return false;
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!uri || !browser_allowed(uri)) {
    end_download(download, STATUS_DOWNLOAD_UNSUPPORTED, Cancel::yes);
    return true;
  }
  // A download started by the page itself ("Download Linked File", a link with a download
  // attribute) never passed the response decision: the guard's answer is no file either. Its
  // refusal of an address that is no public one is the refused address's outcome, its report of
  // an unreachable destination a failed transfer.
  if (const auto answer = guard_answer_of(uri, response); answer != GuardAnswer::none) {
    end_download(download,
                 answer == GuardAnswer::refused ? std::string(STATUS_DOWNLOAD_UNSUPPORTED)
                                                : download_failed_text(WEBKIT_DOWNLOAD_ERROR_NETWORK),
                 Cancel::yes);
    return true;
  }
  GtkWindow* window = found->second->window;
  if (!window || window_busy(window)) {
    end_download(download, STATUS_DOWNLOAD_WINDOW_BUSY, Cancel::yes);
    return true;
  }
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(save_panel_title(uri).c_str(), window,
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
  // Left to itself, the panel opens in the process's working folder: "/" where a launcher
  // started the application.
  const auto folder = save_panel_folder(
      g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir(),
      [](const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); });
  if (folder) {
    GFile* opened_in = g_file_new_for_path(folder->c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), opened_in, nullptr);
    g_object_unref(opened_in);
  }
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(panel), suggested_file_name(suggested ? suggested : "").c_str());
  g_object_set_data(G_OBJECT(window), "qel-chooser-open", GINT_TO_POINTER(1));
  g_object_set_data_full(G_OBJECT(panel), "qel-window", g_object_ref(window), g_object_unref);
  g_object_set_data(G_OBJECT(panel), "qel-serial", GUINT_TO_POINTER(found->second->serial));
  g_signal_connect(panel, "response", G_CALLBACK(+[](GtkNativeDialog* panel, int response, BrowserPane* self) {
                     g_object_set_data(G_OBJECT(g_object_get_data(G_OBJECT(panel), "qel-window")), "qel-chooser-open",
                                       nullptr);
                     GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(panel))
                                                                   : nullptr;
                     self->destination_chosen(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(panel), "qel-serial")), file);
                     if (file) g_object_unref(file);
                     gtk_native_dialog_destroy(panel);
                     g_object_unref(panel);
                   }), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  return true;
}

void BrowserPane::destination_chosen(unsigned serial, GFile* file) {
  Download* entry = nullptr;
  for (auto& [download, candidate] : downloads_)
    if (candidate->serial == serial) entry = candidate.get();
  if (!entry) return;  // cancelled while the panel was open
  char* chosen = file ? g_file_get_path(file) : nullptr;
  if (!chosen) {
    end_download(entry->download, STATUS_DOWNLOAD_CANCELLED, Cancel::yes);
    return;
  }
  const std::string path = chosen;
  g_free(chosen);
  // Whatever the panel asked about replacing: anything already there, a dangling link
  // included, is kept, and the transfer itself never overwrites.
  if (path_taken(path)) {
    end_download(entry->download, STATUS_DOWNLOAD_EXISTS, Cancel::yes);
    return;
  }
  entry->destination = path;
  entry->source = webkit_uri_response_get_uri(webkit_download_get_response(entry->download));
  webkit_download_set_allow_overwrite(entry->download, FALSE);
  webkit_download_set_destination(entry->download, path.c_str());
}

void BrowserPane::download_ended(WebKitDownload* download, const GError* error) {
  const auto found = downloads_.find(download);
  if (found == downloads_.end()) return;
  const Download& entry = *found->second;
  if (error) {
    end_download(download, download_failed_text(error->code), Cancel::no);
  } else if (!entry.destination || !entry.source) {
    end_download(download, STATUS_DOWNLOAD_STATE_UNAVAILABLE, Cancel::no);
  } else {
    const auto marked = record_origin(*entry.destination, *entry.source);
    if (!marked) g_warning("download metadata: %s", marked.message().c_str());
    end_download(download, marked ? STATUS_DOWNLOAD_COMPLETE : STATUS_DOWNLOAD_UNMARKED, Cancel::no);
  }
}

// The download's one report: its handlers go first, so neither the "failed" of the pane's own
// cancel nor the "finished" that follows every "failed" reports again.
void BrowserPane::end_download(WebKitDownload* download, std::string_view text, Cancel cancel) {
  const auto found = downloads_.find(download);
  if (found == downloads_.end() || !found->second->report.report(text)) return;
  g_signal_handlers_disconnect_by_data(download, this);
  auto entry = std::move(found->second);
  downloads_.erase(found);
  if (cancel == Cancel::yes) webkit_download_cancel(download);
  set_status(text);
}

void BrowserPane::cancel_downloads() {
  auto running = std::move(downloads_);
  downloads_.clear();
  for (auto& [download, entry] : running) {
    g_signal_handlers_disconnect_by_data(download, this);
    webkit_download_cancel(download);
  }
  set_status(STATUS_DOWNLOADS_CANCELLED);
}

}  // namespace qel::app::browser
