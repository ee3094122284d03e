// The chooser of upload fields, for the browser pane's pages and the workspace's alike: files
// only, several when the field takes several; a window shows one chooser at a time.
#include "app/browser/pane/file_chooser.h"

#include <vector>

namespace qel::app::browser {
namespace {

// Puts up a native open dialog for a page's file request and turns its outcome into the answer to
// that request. choose_files marks the window while the dialog is up, chooser_open reads that
// mark, and the response handler clears it. choose_files doesn't test the mark itself, so callers
// ask chooser_open first.
constexpr const char* OPEN_MARK = "qel-chooser-open";

}  // namespace

bool chooser_open(GtkWindow* window) {
  return g_object_get_data(G_OBJECT(window), OPEN_MARK) != nullptr;
}

void choose_files(GtkWindow* window, WebKitFileChooserRequest* request, const std::string& title) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  g_object_set_data(G_OBJECT(window), OPEN_MARK, GINT_TO_POINTER(1));
  // The dialog holds its own references to the window and the request, so both are still there
  // when the response arrives, after this function has returned.
  g_object_set_data_full(G_OBJECT(chooser), "qel-window", g_object_ref(window), g_object_unref);
  g_object_set_data_full(G_OBJECT(chooser), "qel-request", g_object_ref(request), g_object_unref);
  g_signal_connect(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* chooser, int response, gpointer) {
        auto* request =
            WEBKIT_FILE_CHOOSER_REQUEST(g_object_get_data(G_OBJECT(chooser), "qel-request"));
        g_object_set_data(G_OBJECT(g_object_get_data(G_OBJECT(chooser), "qel-window")), OPEN_MARK,
                          nullptr);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
          for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
            auto* file = G_FILE(g_list_model_get_item(files, i));
            // A file without a local path gives null and is skipped; if no path remains, the
            // request is cancelled even though the person accepted.
            if (char* path = g_file_get_path(file)) {
              paths.emplace_back(path);
              g_free(path);
            }
            g_object_unref(file);
          }
          g_object_unref(files);
        }
        if (paths.empty()) {
          webkit_file_chooser_request_cancel(request);
        } else {
          // These pointers borrow from paths and end with a null: two files make three entries.
          std::vector<const char*> list;
          for (const auto& path : paths) list.push_back(path.c_str());
          list.push_back(nullptr);
          webkit_file_chooser_request_select_files(request, list.data());
        }
        gtk_native_dialog_destroy(chooser);
        // Drops the reference gtk_file_chooser_native_new gave; the dialog's references to window
        // and request go with it.
        g_object_unref(chooser);
      }),
      nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace qel::app::browser
