#pragma once
// The memory saver's view of the pane: its questions about a tab, answered from the pane's web
// views.

#include "app/browser/pane/browser_pane.h"
#include "app/browser/pane/page.h"

namespace qel::app::browser {

// The saver's questions about a tab, answered from the pane's web views.
class BrowserPane::Saver : public SaverHost {
 public:
  explicit Saver(BrowserPane& pane) : pane_(pane) {}

  std::uint64_t view_serial(const std::string& id) const override {
    const auto found = pane_.pages_.find(id);
    return found == pane_.pages_.end() ? 0 : found->second->serial;
  }
  bool inspectable(const std::string& id) const override {
    WebKitWebView* view = pane_.view_of(id);
    return view && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
  }
  void ask_draft_guard(const std::string& id, std::function<void(bool)> answer) override {
    if (WebKitWebView* view = pane_.view_of(id)) pane_.ask_draft_guard(view, std::move(answer));
  }
  void ask_media(const std::string& id, std::function<void(bool)> answer) override {
    if (WebKitWebView* view = pane_.view_of(id)) pane_.ask_media(view, std::move(answer));
  }
  void put_to_sleep(const std::string& id) override { pane_.put_to_sleep(id); }

 private:
  BrowserPane& pane_;
};

}  // namespace qel::app::browser
