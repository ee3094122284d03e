#include "app/shell/browser_pane.h"

#include <webkit/webkit.h>

#include <algorithm>

#include "app/logic/browser_allowed.h"

namespace qel::app {
namespace {

std::string new_tab_id() {
  char* uuid = g_uuid_string_random();
  std::string id = uuid;
  g_free(uuid);
  return id;
}

}  // namespace

void BrowserPaneStub::build() {
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(box_);
  address_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(address_), "Search or address");
  status_ = gtk_label_new("");
  gtk_box_append(GTK_BOX(box_), address_);
  gtk_box_append(GTK_BOX(box_), status_);
  gtk_widget_set_halign(box_, GTK_ALIGN_START);
  gtk_widget_set_valign(box_, GTK_ALIGN_START);
  gtk_widget_set_visible(box_, FALSE);
  g_signal_connect(address_, "activate", G_CALLBACK(+[](GtkEntry* entry, gpointer self) {
                     static_cast<BrowserPaneStub*>(self)->open(gtk_editable_get_text(GTK_EDITABLE(entry)));
                   }), this);
}

bool BrowserPaneStub::in_surface() const {
  return surface_ && gtk_widget_get_parent(box_) == GTK_WIDGET(surface_);
}

bool BrowserPaneStub::holder_active() const {
  GtkRoot* root = gtk_widget_get_root(box_);
  return root && GTK_IS_WINDOW(root) && gtk_window_is_active(GTK_WINDOW(root));
}

void BrowserPaneStub::add_to_surface() {
  if (surface_ && !gtk_widget_get_parent(box_)) gtk_overlay_add_overlay(surface_, box_);
}

GtkWidget* BrowserPaneStub::web_view() {
  if (!web_) {
    web_ = webkit_web_view_new();
    gtk_widget_set_vexpand(web_, TRUE);
    gtk_box_append(GTK_BOX(box_), web_);
  }
  return web_;
}

void BrowserPaneStub::new_tab() {
  if (tabs_.size() >= 200) return;
  tabs_.push_back(Tab{new_tab_id(), "New tab", "about:blank"});
  selected_ = tabs_.size() - 1;
  show_selected();
}

void BrowserPaneStub::select(const std::string& id) {
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].id == id) {
      selected_ = i;
      show_selected();
      return;
    }
}

void BrowserPaneStub::close(const std::string& id) {
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].id == id) {
      tabs_.erase(tabs_.begin() + static_cast<long>(i));
      if (selected_ >= tabs_.size()) selected_ = tabs_.empty() ? 0 : tabs_.size() - 1;
      if (!tabs_.empty()) show_selected();
      else if (changed) changed();
      return;
    }
}

void BrowserPaneStub::place(const Rect& frame) {
  gtk_widget_set_margin_start(box_, int(frame.x));
  gtk_widget_set_margin_top(box_, int(frame.y));
  gtk_widget_set_size_request(box_, int(frame.width), int(frame.height));
  gtk_widget_set_visible(box_, TRUE);
}

void BrowserPaneStub::focus_address() {
  gtk_widget_grab_focus(address_);
  gtk_editable_select_region(GTK_EDITABLE(address_), 0, -1);
}

void BrowserPaneStub::reload() {
  if (web_) {
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(web_));
    webkit_web_view_reload(WEBKIT_WEB_VIEW(web_));
  }
}

void BrowserPaneStub::open(const std::string& url) {
  if (!browser_allowed(url)) {
    gtk_label_set_text(GTK_LABEL(status_), std::string(PANE_REFUSAL).c_str());
    return;
  }
  if (tabs_.empty()) new_tab();
  tabs_[selected_].url = url;
  tabs_[selected_].title = url;
  show_selected();
}

void BrowserPaneStub::show_selected() {
  const Tab& tab = tabs_[selected_];
  gtk_editable_set_text(GTK_EDITABLE(address_), tab.url == "about:blank" ? "" : tab.url.c_str());
  gtk_label_set_text(GTK_LABEL(status_), "");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view()), tab.url.c_str());
  if (changed) changed();
}

nlohmann::json BrowserPaneStub::snapshot() const {
  auto list = nlohmann::json::array();
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    // The title's first 160 characters.
    gchar* title = g_utf8_make_valid(tabs_[i].title.c_str(), -1);
    gchar* cut = g_utf8_substring(title, 0, std::min<glong>(g_utf8_strlen(title, -1), 160));
    list.push_back({{"id", tabs_[i].id}, {"title", cut}, {"selected", i == selected_},
                    {"sleeping", web_ == nullptr}});
    g_free(cut);
    g_free(title);
  }
  return list;
}

void BrowserOwnerControllerStub::show(GtkApplication* application) {
  if (!window_) {
    window_ = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window_), "Access");
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, 240);
    gtk_window_set_hide_on_close(GTK_WINDOW(window_), TRUE);
    gtk_window_set_child(GTK_WINDOW(window_), gtk_label_new("Browser access for agents is not available yet."));
  }
  gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace qel::app
