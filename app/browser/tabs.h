#pragma once
// The browser pane's tabs without their web views: the strip's order, the selection, each
// tab's recorded address and title, its time stamps and dialog counter, the closed-tab stack,
// the list handed to the workspace and the saved session. A tab is awake while the pane keeps
// a web view for it; the pane tells this list when it makes or drops one.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/browser/session.h"

namespace qel::app::browser {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::size_t CLOSED_TAB_LIMIT = 20;
inline constexpr std::size_t STRIP_LABEL_LIMIT = 20;  // grapheme clusters

// A tab's page-dialog counter and blocked flag.
struct DialogPolicy {
  int count = 0;
  bool blocked = false;
};

struct Tab {
  std::string id;
  bool awake = false;
  // The live page's title while awake, when it reports one (an empty title counts).
  std::optional<std::string> page_title;
  std::optional<std::string> url;
  std::string title = "New tab";
  TimePoint hidden_at{};
  TimePoint interacted_at = TimePoint::min();
  bool keep_awake = false;
  DialogPolicy dialogs;

  // The page's title when awake and it has one, else the recorded title.
  const std::string& shown_title() const { return awake && page_title ? *page_title : title; }
};

struct TabRow {
  std::string id;
  std::string title;
  bool selected = false;
  bool sleeping = false;
};

class TabList {
 public:
  std::vector<Tab>& tabs() { return tabs_; }
  const std::vector<Tab>& tabs() const { return tabs_; }
  std::size_t selected_index() const { return selected_; }
  Tab* selected() { return tabs_.empty() ? nullptr : &tabs_[selected_]; }
  Tab* find(const std::string& id);
  std::size_t closed_count() const { return closed_.size(); }

  // Below 200 tabs.
  bool has_room() const { return tabs_.size() < TAB_LIMIT; }

  // Appends an awake tab with the id and selects it; the previously selected tab's hidden
  // time becomes `now`. False (nothing changes) at the limit.
  bool add(std::string id, TimePoint now);
  // Selects the tab with the id, stamping the previous selection's hidden time even when it is
  // the same tab. False (nothing changes, not even a time stamp) for an unknown id.
  bool select(const std::string& id, TimePoint now);
  // The same for a strip index; false when it is out of range.
  bool select_index(std::size_t index, TimePoint now);
  // Removes the tab, leaving its entry on the closed-tab stack (the oldest of 21 is dropped),
  // and moves the selection as the strip does. The removed tab, or none for an unknown id.
  std::optional<Tab> close(const std::string& id);
  // Brings back the newest closed tab asleep and selects it (no hidden time is stamped). False
  // at the limit or with an empty stack.
  bool reopen();

  // Records the web view's new address when it passes the public-web test; true when it did.
  bool record_url(Tab& tab, const std::string& url);
  // The first 160 grapheme clusters of the page's title, or of the recorded one without it.
  void record_title(Tab& tab, const std::optional<std::string>& page_title);

  // "<first 20 grapheme clusters of the shown title>" and " · asleep" for a sleeping tab.
  static std::string strip_label(const Tab& tab);
  std::vector<TabRow> snapshot() const;

  Session session() const;
  // Replaces the tabs with sleeping ones from a saved session; the selection is the tab named
  // `selected`, else the first.
  void restore(const Session& session, TimePoint now);

 private:
  std::vector<Tab> tabs_;
  std::size_t selected_ = 0;
  std::deque<SessionEntry> closed_;
};

}  // namespace qel::app::browser
