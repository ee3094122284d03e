// The memory saver's passes and sleep attempts against a fake pane whose draft guard and media
// answers arrive when the test says.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/browser/memory_saver.h"

namespace qel::app::browser {
namespace {

using namespace std::chrono_literals;

std::string id(int n) { return "tab-" + std::to_string(n); }

struct FakePane : SaverHost {
  TabList tabs;
  std::map<std::string, std::uint64_t> views;
  std::uint64_t next_view = 1;
  std::set<std::string> inspected;
  std::map<std::string, std::function<void(bool)>> guard, media;
  std::vector<std::string> slept;

  // `count` awake tabs made at time zero, the last one selected.
  explicit FakePane(int count) {
    for (int i = 0; i < count; ++i) {
      tabs.add(id(i), TimePoint{});
      views[id(i)] = next_view++;
    }
  }
  std::uint64_t view_serial(const std::string& tab) const override {
    const auto found = views.find(tab);
    return found == views.end() ? 0 : found->second;
  }
  bool inspectable(const std::string& tab) const override { return inspected.count(tab) > 0; }
  void ask_draft_guard(const std::string& tab, std::function<void(bool)> answer) override { guard[tab] = std::move(answer); }
  void ask_media(const std::string& tab, std::function<void(bool)> answer) override { media[tab] = std::move(answer); }
  void put_to_sleep(const std::string& tab) override {
    slept.push_back(tab);
    views.erase(tab);
    tabs.find(tab)->awake = false;
  }
  std::set<std::string> asked() const {
    std::set<std::string> names;
    for (const auto& [name, answer] : guard) names.insert(name);
    return names;
  }
  // Answers every pending draft guard question, then every media question.
  void answer_all(bool may_discard, bool playing) {
    for (auto& [name, answer] : std::exchange(guard, {})) answer(may_discard);
    for (auto& [name, answer] : std::exchange(media, {})) answer(playing);
  }
};

std::set<std::string> ids(std::initializer_list<int> numbers) {
  std::set<std::string> names;
  for (int n : numbers) names.insert(id(n));
  return names;
}

TEST(AppBrowserMemorySaver, CandidatesOfAPass) {
  {  // switched off: nothing is asked, even under pressure
    FakePane pane(8);
    MemorySaver saver(pane.tabs, pane);
    saver.enabled = false;
    saver.pass(true, TimePoint{} + 700s);
    EXPECT_TRUE(pane.asked().empty());
  }
  {  // six awake tabs untouched for ten minutes, hidden for five: none; a seventh makes every
     // idle background tab a candidate
    FakePane pane(6);
    MemorySaver saver(pane.tabs, pane);
    saver.pass(false, TimePoint{} + 300s);
    EXPECT_TRUE(pane.asked().empty());
    pane.tabs.add(id(6), TimePoint{});
    pane.views[id(6)] = pane.next_view++;
    saver.pass(false, TimePoint{} + 300s);
    EXPECT_EQ(pane.asked(), ids({0, 1, 2, 3, 4, 5}));
  }
  {  // touched 100 s ago: not a candidate among eight awake tabs; under pressure it is, and a
     // sleeping tab, the selected one, a kept one and an inspected one never are
    FakePane pane(8);
    MemorySaver saver(pane.tabs, pane);
    const TimePoint now = TimePoint{} + 1000s;
    pane.tabs.find(id(1))->interacted_at = now - 100s;
    pane.tabs.find(id(2))->keep_awake = true;
    pane.inspected.insert(id(3));
    pane.tabs.find(id(4))->awake = false;
    saver.pass(false, now);
    EXPECT_EQ(pane.asked(), ids({0, 5, 6}));
    pane.guard.clear();
    saver.pass(true, now);
    EXPECT_EQ(pane.asked(), ids({0, 1, 5, 6}));
  }
  {  // a tab hidden at least 600 s sleeps without other awake tabs; 599 s does not
    FakePane pane(3);
    MemorySaver saver(pane.tabs, pane);
    pane.tabs.find(id(1))->hidden_at = TimePoint{} + 1s;
    saver.pass(false, TimePoint{} + 600s);
    EXPECT_EQ(pane.asked(), ids({0}));
  }
}

TEST(AppBrowserMemorySaver, ATabSleepsOnlyWhenBothAnswersLetIt) {
  struct Case {
    const char* name;
    bool may_discard, playing, sleeps;
  } cases[] = {
      {"nothing unsaved, no media", true, false, true},
      {"unsaved input", false, false, false},
      {"media playing (or unknown)", true, true, false},
  };
  for (const auto& c : cases) {
    FakePane pane(2);
    MemorySaver saver(pane.tabs, pane);
    saver.pass(true, TimePoint{});
    ASSERT_EQ(pane.asked(), ids({0}));
    pane.answer_all(c.may_discard, c.playing);
    EXPECT_EQ(pane.slept, c.sleeps ? std::vector<std::string>{id(0)} : std::vector<std::string>{}) << c.name;
  }
}

TEST(AppBrowserMemorySaver, AChangeWhileAnAnswerIsPendingKeepsTheTab) {
  struct Case {
    const char* name;
    std::function<void(FakePane&)> change;
  } cases[] = {
      {"selected", [](FakePane& p) { p.tabs.select(id(0), TimePoint{}); }},
      {"touched", [](FakePane& p) { p.tabs.find(id(0))->interacted_at = TimePoint{} + 5s; }},
      {"kept awake", [](FakePane& p) { p.tabs.find(id(0))->keep_awake = true; }},
      {"inspected", [](FakePane& p) { p.inspected.insert(id(0)); }},
      {"another web view", [](FakePane& p) { p.views[id(0)] = p.next_view++; }},
      {"closed", [](FakePane& p) { p.tabs.close(id(0)); }},
      {"all tabs closed", [](FakePane& p) { p.tabs.close(id(0)), p.tabs.close(id(1)); }},
  };
  for (const auto& c : cases) {
    for (const bool during_media : {false, true}) {
      FakePane pane(2);
      MemorySaver saver(pane.tabs, pane);
      saver.pass(true, TimePoint{});
      ASSERT_EQ(pane.asked(), ids({0}));
      if (during_media) {
        for (auto& [name, answer] : std::exchange(pane.guard, {})) answer(true);
        ASSERT_EQ(pane.media.size(), 1u);
      }
      c.change(pane);
      pane.answer_all(true, false);
      EXPECT_TRUE(pane.slept.empty()) << c.name << (during_media ? " during the media question" : "");
    }
  }
}

TEST(AppBrowserMemorySaver, AnswersAfterTheSaverIsGoneChangeNothing) {
  FakePane pane(2);
  {
    MemorySaver saver(pane.tabs, pane);
    saver.pass(true, TimePoint{});
  }
  pane.answer_all(true, false);
  EXPECT_TRUE(pane.media.empty());
  EXPECT_TRUE(pane.slept.empty());
}

}  // namespace
}  // namespace qel::app::browser
