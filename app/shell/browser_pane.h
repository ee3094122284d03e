#pragma once
// Stand-ins for the embedded browser and the owner-access window until they are built: the
// pane is a box with an address field, a status line and one web view (made on first use, so
// no web process starts before then) with tabs kept as a list; the owner controller opens a
// placeholder window and has nothing to shut down.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app/logic/shell.h"

namespace qel::app {

inline constexpr std::string_view PANE_REFUSAL = "Only public http/https websites are allowed in web tabs.";

class BrowserPaneStub : public Pane {
 public:
  // Makes its widgets; GTK must be initialised.
  void build();
  GtkWidget* view() const { return box_; }
  void set_surface(GtkOverlay* surface) { surface_ = surface; }
  std::function<void()> changed, attach, did_detach;

  bool detached() const override { return false; }
  bool in_surface() const override;
  bool visible() const override { return gtk_widget_get_visible(box_); }
  bool holder_active() const override;
  void dock() override {}
  void add_to_surface() override;
  void new_tab() override;
  void select(const std::string& id) override;
  void close(const std::string& id) override;
  void hide() override { gtk_widget_set_visible(box_, FALSE); }
  void place(const Rect& frame) override;
  void focus_address() override;
  void reload() override;
  void open(const std::string& url) override;
  nlohmann::json snapshot() const override;

 private:
  struct Tab {
    std::string id, title, url;
  };
  void show_selected();
  GtkWidget* web_view();

  GtkWidget* box_ = nullptr;
  GtkWidget* address_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* web_ = nullptr;
  GtkOverlay* surface_ = nullptr;
  std::vector<Tab> tabs_;
  std::size_t selected_ = 0;
};

class BrowserOwnerControllerStub {
 public:
  void show(GtkApplication* application);
  void shutdown() {}

 private:
  GtkWidget* window_ = nullptr;
};

}  // namespace qel::app
