#pragma once
// The memory saver: puts idle background tabs to sleep so that their pages' memory is freed,
// but never one the user could lose work in. A pass picks the candidates (the draft guard's
// rule, no inspected page) and asks each page through the draft guard; a tab sleeps only when
// that answer and then the media answer arrive and nothing that keeps it awake has changed
// meanwhile (selection, touch, keep-awake, inspection, another web view).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/browser/tabs.h"

namespace qel::app::browser {

inline constexpr int SAVER_PERIOD_SECONDS = 60;

// What the saver needs of the pane's web views.
class SaverHost {
 public:
  virtual ~SaverHost() = default;
  // A number naming the tab's current web view, 0 when the tab has none; a new view gets a new
  // number.
  virtual std::uint64_t view_serial(const std::string& id) const = 0;
  // Whether the Web Inspector may inspect the tab's page.
  virtual bool inspectable(const std::string& id) const = 0;
  // The draft guard's answer for the tab's page: true when it may be discarded.
  virtual void ask_draft_guard(const std::string& id, std::function<void(bool may_discard)> answer) = 0;
  // Whether the page plays or holds media; true as well when that cannot be told.
  virtual void ask_media(const std::string& id, std::function<void(bool playing)> answer) = 0;
  // Records the page's address and title in the tab, drops its web view and shows the tab as
  // sleeping.
  virtual void put_to_sleep(const std::string& id) = 0;
};

class MemorySaver {
 public:
  MemorySaver(TabList& tabs, SaverHost& host) : tabs_(tabs), host_(host) {}

  // The "Memory saver" switch: a pass does nothing while it is off.
  bool enabled = true;

  // One pass at `now`; `pressure` when the system is short of memory.
  void pass(bool pressure, TimePoint now);

 private:
  struct Attempt {
    std::string id;
    TimePoint interacted_at;
    std::uint64_t view;
  };
  // Whether the tab may still sleep after a wait: it exists, is not selected, kept awake or
  // inspectable, and has neither been touched nor got another web view.
  bool still_candidate(const Attempt& attempt);
  void media_answered(const Attempt& attempt, bool playing);

  TabList& tabs_;
  SaverHost& host_;
  // Answers that arrive after the saver is gone are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qel::app::browser
