// The draft guard's answers against a fake page and main-loop timer, and the saver's candidate
// rule at its boundaries.
#include <gtest/gtest.h>

#include <map>

#include "app/browser/draft_guard.h"

namespace qel::app::browser {
namespace {

// A main loop whose timers fire only when the test says so, and a page that answers when told.
struct FakeLoop {
  std::map<int, std::function<void()>> timers;
  int next = 0;
  std::function<void(ProbeResult)> pending;
  std::string script;

  After after() {
    return [this](double, std::function<void()> fire) {
      const int id = next++;
      timers[id] = std::move(fire);
      return std::function<void()>([this, id] { timers.erase(id); });
    };
  }
  Evaluate evaluate() {
    return [this](std::string_view text, std::function<void(ProbeResult)> handler) {
      script = text;
      pending = std::move(handler);
    };
  }
  void time_out() {
    auto copy = timers;
    timers.clear();
    for (auto& [id, fire] : copy) fire();
  }
};

TEST(AppBrowserDraftGuard, TheFirstOfAnswerAndTimeOutWinsOnce) {
  using Kind = ProbeResult::Kind;
  struct Case {
    const char* name;
    std::optional<ProbeResult> answer;  // none: the time-out comes first
    bool may_discard;
  } cases[] = {
      {"no unsaved input", ProbeResult{Kind::Boolean, false}, true},
      {"unsaved input", ProbeResult{Kind::Boolean, true}, false},
      {"script error", ProbeResult{Kind::Error, false}, false},
      {"not a Boolean", ProbeResult{Kind::Other, false}, false},
      {"silence", std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeLoop loop;
    std::vector<bool> answers;
    may_sleep(PROBE_TIME_OUT_SECONDS, loop.after(), loop.evaluate(), [&](bool may) { answers.push_back(may); });
    EXPECT_EQ(loop.script, DRAFT_PROBE_SCRIPT);
    EXPECT_TRUE(answers.empty()) << c.name;  // the answer always comes later
    if (c.answer) {
      loop.pending(*c.answer);
      EXPECT_TRUE(loop.timers.empty()) << c.name;  // the time-out was cancelled
    } else {
      loop.time_out();
      loop.pending({Kind::Boolean, false});  // a late "may discard" changes nothing
    }
    loop.time_out();
    EXPECT_EQ(answers, std::vector<bool>{c.may_discard}) << c.name;
  }
}

TEST(AppBrowserDraftGuard, EligibleAtTheBoundaries) {
  struct Case {
    bool selected, keep;
    double hidden, untouched;
    bool pressure;
    long live;
    bool expected;
  } cases[] = {
      {true, false, 1e9, 1e9, true, 50, false},   // the selected tab, even under pressure
      {false, true, 1e9, 1e9, true, 50, false},   // kept awake, even under pressure
      {false, false, 0, 0, true, 1, true},        // pressure, whatever the times
      {false, false, 600, 121, false, 1, true},
      {false, false, 600, 120, false, 50, false},  // untouched exactly 120 s
      {false, false, 599, 121, false, 6, false},
      {false, false, 599, 121, false, 7, true},
      {false, false, 599.999, 1e9, false, 6, false},
      {false, false, 1e9, 120.001, false, 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eligible(c.selected, c.keep, c.hidden, c.untouched, c.pressure, c.live), c.expected)
        << c.selected << c.keep << " " << c.hidden << " " << c.untouched << " " << c.pressure << " " << c.live;
}

}  // namespace
}  // namespace qel::app::browser
