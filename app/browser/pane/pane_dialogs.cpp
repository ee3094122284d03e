// What a page may ask of the person: alert, confirm and prompt dialogs (three per tab between
// resets, only from the tab in view), the question before leaving a page (answered "leave": the
// pane asks its own questions), file uploads (files only, from the tab in view) and permissions
// (every one denied without asking).
#include <vector>

#include "app/browser/page_dialogs.h"
#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/file_chooser.h"
#include "app/browser/pane/page.h"

namespace qel::app::browser {
namespace {

constexpr int FIRST_BUTTON = 0, SECOND_BUTTON = 1;

DialogKind kind_of(WebKitScriptDialog* dialog) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: return DialogKind::confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return DialogKind::prompt;
    default: return DialogKind::alert;
  }
}

// Gives the page its answer. A dialog answered later (referenced in the meantime) is closed
// too, which lets the page run on; one answered inside the signal must not be.
enum class Later { no, yes };
void answer(WebKitScriptDialog* dialog, DialogKind kind, const DialogAnswer& reply, Later later) {
  if (kind == DialogKind::confirm) webkit_script_dialog_confirm_set_confirmed(dialog, reply.confirmed);
  if (kind == DialogKind::prompt && reply.text) webkit_script_dialog_prompt_set_text(dialog, reply.text->c_str());
  if (later == Later::yes) webkit_script_dialog_close(dialog);
}

std::string page_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// An open dialog of a page: what it needs when the person answers it.
struct OpenDialog {
  BrowserPane* pane;
  WebKitWebView* view;  // referenced while the dialog is open
  WebKitScriptDialog* dialog;
  DialogKind kind;
  GtkWidget* suppress;
  GtkWidget* entry;
};

}  // namespace

WebKitWebView* BrowserPane::selected_live_view() {
  Tab* tab = list_.selected();
  return tab ? view_of(tab->id) : nullptr;
}

GtkWindow* BrowserPane::window_of(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// A window "shows a dialog" while any visible window is transient for it, or while a file
// chooser of the pane is open on it.
bool BrowserPane::window_busy(GtkWindow* window) {
  if (chooser_open(window)) return true;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* other = GTK_WINDOW(g_list_model_get_item(windows, i));
    const bool over = other != window && gtk_window_get_transient_for(other) == window &&
                      gtk_widget_get_visible(GTK_WIDGET(other));
    g_object_unref(other);
    if (over) return true;
  }
  return false;
}

bool BrowserPane::script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return true;
  }
  const DialogKind kind = kind_of(dialog);
  GtkWindow* window = window_of(GTK_WIDGET(view));
  DialogRequest request;
  request.selection_in_range = list_.selected() != nullptr;
  request.view_in_window = window != nullptr;
  request.window_busy = window && window_busy(window);
  request.from_selected_live_view = view == selected_live_view();
  request.pane_hidden = !gtk_widget_get_visible(root_);
  if (!admit_dialog(request, list_.selected() ? &list_.selected()->dialogs : nullptr)) {
    set_status(STATUS_DIALOG_BLOCKED);
    answer(dialog, kind, default_answer(kind), Later::no);
    return true;
  }

  const std::string title = dialog_title(page_uri(view));
  GtkWidget* alert = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            title.c_str());
  gtk_window_set_title(GTK_WINDOW(alert), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                           dialog_text(webkit_script_dialog_get_message(dialog)).c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert));
  GtkWidget* entry = nullptr;
  if (kind == DialogKind::prompt) {
    entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, 320, 24);
    const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_editable_set_text(GTK_EDITABLE(entry), text ? text : "");
    gtk_box_append(GTK_BOX(area), entry);
  }
  GtkWidget* suppress = gtk_check_button_new_with_label(std::string(DIALOG_SUPPRESSION_TITLE).c_str());
  gtk_box_append(GTK_BOX(area), suppress);
  if (kind == DialogKind::alert) {
    gtk_dialog_add_button(GTK_DIALOG(alert), "OK", FIRST_BUTTON);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", FIRST_BUTTON);
    gtk_dialog_add_button(GTK_DIALOG(alert), "OK", SECOND_BUTTON);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(alert), FIRST_BUTTON);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(alert), TRUE);
  // Return answers with the first button, as in every dialog of the pane, never by ticking the
  // checkbox: the focus starts on that button, or in a prompt's entry.
  if (entry) gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_window_set_focus(GTK_WINDOW(alert), entry ? entry : gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), FIRST_BUTTON));

  auto* open = new OpenDialog{this, view, webkit_script_dialog_ref(dialog), kind, suppress, entry};
  g_object_ref(view);
  g_signal_connect_data(
      alert, "response", G_CALLBACK(+[](GtkDialog* alert, int response, OpenDialog* open) {
        const bool block = gtk_check_button_get_active(GTK_CHECK_BUTTON(open->suppress));
        const std::string text = open->entry ? gtk_editable_get_text(GTK_EDITABLE(open->entry)) : "";
        if (block)
          if (Tab* tab = open->pane->list_.find(open->pane->id_of(open->view))) tab->dialogs.blocked = true;
        answer(open->dialog, open->kind, answer_for(open->kind, response, text), Later::yes);
        gtk_window_destroy(GTK_WINDOW(alert));
      }),
      open,
      +[](gpointer data, GClosure*) {
        auto* open = static_cast<OpenDialog*>(data);
        webkit_script_dialog_unref(open->dialog);
        g_object_unref(open->view);
        delete open;
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(alert));
  return true;
}

bool BrowserPane::file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request) {
  GtkWindow* window = window_of(GTK_WIDGET(view));
  if (view != selected_live_view() || !gtk_widget_get_visible(root_) || !window || window_busy(window)) {
    webkit_file_chooser_request_cancel(request);
    return true;
  }
  choose_files(window, request, "Choose files for " + dialog_title(page_uri(view)));
  return true;
}

}  // namespace qel::app::browser
