/*
 * Keeps the list of tabs and its selection in step. While there are tabs, selected_ is a valid
 * index, and it is 0 when there are none; add, close, reopen and restore each re-establish this,
 * and other methods index by it. Closed tabs move to a bounded stack as session entries, from
 * which reopen rebuilds them.
 */
#include "app/browser/tabs.h"

#include "app/logic/browser_allowed.h"
#include "app/logic/graphemes.h"
#include "app/logic/url.h"

namespace qel::app::browser {

// The pointer leads into the vector, so do not keep it across a call that adds, removes or
// restores tabs.
Tab* TabList::find(const std::string& id) {
  for (auto& tab : tabs_)
    if (tab.id == id) return &tab;
  return nullptr;
}

bool TabList::add(std::string id, TimePoint now) {
  if (!has_room()) return false;
  if (!tabs_.empty()) tabs_[selected_].hidden_at = now;
  Tab tab;
  tab.id = std::move(id);
  tab.awake = true;
  tab.hidden_at = now;
  tabs_.push_back(std::move(tab));
  selected_ = tabs_.size() - 1;
  return true;
}

bool TabList::select(const std::string& id, TimePoint now) {
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].id == id) return select_index(i, now);
  return false;
}

bool TabList::select_index(std::size_t index, TimePoint now) {
  if (index >= tabs_.size()) return false;
  // The stamp must come before selected_ changes, since it belongs to the tab being left.
  tabs_[selected_].hidden_at = now;
  selected_ = index;
  return true;
}

std::optional<Tab> TabList::close(const std::string& id) {
  std::size_t index = 0;
  while (index < tabs_.size() && tabs_[index].id != id) ++index;
  if (index == tabs_.size()) return std::nullopt;
  Tab removed = std::move(tabs_[index]);
  // The newest entry is at the back, where reopen takes it, and the oldest drops off the front.
  closed_.push_back({removed.id, removed.url, removed.title, removed.keep_awake});
  if (closed_.size() > CLOSED_TAB_LIMIT) closed_.pop_front();
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (tabs_.empty()) {
    selected_ = 0;
  } else {
    // With A, B, C and C selected, closing A moves the index from 2 to 1, still C. Closing C
    // itself leaves index 2 past the end, so it becomes 1, B. Closing a selected B keeps index 1,
    // now C.
    if (index < selected_) --selected_;
    if (selected_ >= tabs_.size()) selected_ = tabs_.size() - 1;
  }
  return removed;
}

bool TabList::reopen() {
  if (!has_room() || closed_.empty()) return false;
  SessionEntry entry = std::move(closed_.back());
  closed_.pop_back();
  Tab tab;
  tab.id = std::move(entry.id);
  // An address that does not parse is dropped, and the tab comes back without one.
  if (entry.url && parse_url(*entry.url)) tab.url = std::move(entry.url);
  tab.title = std::move(entry.title);
  tab.keep_awake = entry.keep_awake;
  tabs_.push_back(std::move(tab));
  selected_ = tabs_.size() - 1;
  return true;
}

bool TabList::record_url(Tab& tab, const std::string& url) {
  if (!browser_allowed(url)) return false;
  tab.url = url;
  return true;
}

void TabList::record_title(Tab& tab, const std::optional<std::string>& page_title) {
  tab.title = grapheme_prefix(page_title ? *page_title : tab.title, TITLE_LIMIT);
}

std::string TabList::strip_label(const Tab& tab) {
  std::string label = grapheme_prefix(tab.shown_title(), STRIP_LABEL_LIMIT);
  if (!tab.awake) label += " \u00b7 asleep";
  return label;
}

std::vector<TabRow> TabList::snapshot() const {
  std::vector<TabRow> rows;
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    rows.push_back({tabs_[i].id, grapheme_prefix(tabs_[i].shown_title(), TITLE_LIMIT), i == selected_,
                    !tabs_[i].awake});
  return rows;
}

Session TabList::session() const {
  Session session;
  // The shown title is saved, so an awake tab keeps its page's current title even if record_title
  // has not stored it.
  for (const auto& tab : tabs_)
    session.tabs.push_back({tab.id, tab.url, grapheme_prefix(tab.shown_title(), TITLE_LIMIT), tab.keep_awake});
  if (selected_ < tabs_.size()) session.selected = tabs_[selected_].id;
  return session;
}

void TabList::restore(const Session& saved, TimePoint now) {
  // The closed-tab stack is left as it is.
  tabs_.clear();
  selected_ = 0;
  for (const auto& entry : saved.tabs) {
    Tab tab;
    tab.id = entry.id;
    if (entry.url && parse_url(*entry.url)) tab.url = entry.url;
    tab.title = entry.title;
    tab.keep_awake = entry.keep_awake;
    tab.hidden_at = now;
    tabs_.push_back(std::move(tab));
  }
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (saved.selected && tabs_[i].id == *saved.selected) {
      selected_ = i;
      break;
    }
}

}  // namespace qel::app::browser
