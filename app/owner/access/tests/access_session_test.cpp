// The Access window's model with a recording view, a send that the test answers, a clock and
// timers run by hand: the runner, the periodic refresh, change detection and the actions.
#include "app/owner/access/access_session.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/owner/access/items.h"
#include "app/owner/access/texts.h"
#include "app/owner/tests/support/fakes.h"

namespace qel::app::owner::access {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Stands in for the window: it counts the redraws, keeps the last list and detail it was given,
// and lets a test press buttons through the callbacks stored in them. The lookups by identifier
// return references into that stored data, so they hold until the next `show_list` or
// `show_detail` replaces it.
struct RecordingView final : AccessView {
  bool shown = true;
  int presents = 0, lists = 0, details = 0;
  std::vector<std::string> statuses;
  std::vector<ListItem> list;
  Detail detail;
  std::optional<bool> allow_enabled;
  std::string allow_title;
  bool picker_visible = false;

  void present() override { ++presents; }
  bool visible() const override { return shown; }
  void set_status(const std::string& text) override { statuses.push_back(text); }
  void show_list(const std::vector<ListItem>& items) override {
    ++lists;
    list = items;
  }
  void show_detail(const Detail& given) override {
    ++details;
    detail = given;
    // A new detail discards the earlier Allow state. The value stays empty when the detail has no
    // Allow button, and the setters below overwrite it between redraws, as the model's later calls
    // do on screen.
    allow_enabled.reset();
    for (const auto& action : detail.actions)
      if (action.allow) {
        allow_enabled = action.enabled;
        allow_title = action.title;
      }
  }
  void set_allow_enabled(bool enabled) override { allow_enabled = enabled; }
  void set_allow_title(const std::string& title) override { allow_title = title; }
  void set_end_picker_visible(bool visible) override { picker_visible = visible; }

  const std::string& status() const { return statuses.back(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& item : detail.items)
      if (const auto* line = std::get_if<TextLine>(&item)) out.push_back(line->text);
    return out;
  }
  std::vector<std::string> list_titles() const {
    std::vector<std::string> out;
    for (const auto& item : list)
      out.push_back(std::holds_alternative<TextLine>(item) ? std::get<TextLine>(item).text
                                                           : std::get<ListEntry>(item).identifier);
    return out;
  }
  const ListEntry& entry(const std::string& identifier) const {
    for (const auto& item : list)
      if (const auto* entry = std::get_if<ListEntry>(&item); entry && entry->identifier == identifier)
        return *entry;
    throw std::runtime_error("no list entry " + identifier);
  }
  const ActionButton& action(const std::string& identifier) const {
    for (const auto& action : detail.actions)
      if (action.identifier == identifier) return action;
    // Throwing makes a missing button end the test at once; the checkbox lookup does the same, and
    // one test uses that to prove that a checkbox was not drawn.
    throw std::runtime_error("no action " + identifier);
  }
  const CheckBox& check(const std::string& identifier) const {
    for (const auto& item : detail.items)
      if (const auto* box = std::get_if<CheckBox>(&item); box && box->identifier == identifier) return *box;
    throw std::runtime_error("no checkbox " + identifier);
  }
  std::vector<std::string> action_titles() const {
    std::vector<std::string> out;
    for (const auto& action : detail.actions) out.push_back(action.title);
    return out;
  }
};

// An operation the model has sent and the test has not answered yet; calling `done` plays the
// helper's reply.
struct Sent {
  std::string op;
  json args;
  Completion done;
};

// Runs the real model against fakes. What the model sends waits in `sent` until `answer` or `ok`
// replies, `tick` fires the oldest timer, and time moves when a test changes `now`. Nothing
// happens in the background, so each step between sending and answering can be checked.
struct AccessSessionTest : ::testing::Test {
  RecordingView view;
  fakes::FakeTimers timers;
  std::deque<Sent> sent;
  std::vector<std::string> ops;
  TimePoint now = TimePoint(seconds(1'800'000'000));
  std::optional<std::string> refuse;  // answered at once, as the channel does when busy
  // Declared last on purpose: `make` uses the members above, which must be constructed first, and
  // the model is destroyed before the view and timers it refers to.
  std::unique_ptr<AccessSession> model = make();

  std::unique_ptr<AccessSession> make() {
    AccessSession::Setup setup;
    setup.send = [this](const std::string& op, const json& args, Completion done) {
      // Recorded before the refusal check, so `ops` also lists operations that were refused and
      // never entered `sent`.
      ops.push_back(op);
      // The completion runs inside `send`, before it returns, so the model meets a reply while it
      // is still starting the operation.
      if (refuse) return done(OwnerReply::failure(*refuse));
      sent.push_back({op, args, std::move(done)});
    };
    setup.connection = [] {};
    setup.diagnostics = [] {};
    setup.now = [this] { return now; };
    return std::make_unique<AccessSession>(std::move(setup), view, timers);
  }

  // Answers the oldest operation in flight.
  void answer(const OwnerReply& reply) {
    ASSERT_FALSE(sent.empty());
    // Taken out of the queue before it is answered, because the completion may send the next
    // operation at once. Afterwards `sent.front()` is that follow-up and not the call just
    // answered.
    auto call = std::move(sent.front());
    sent.pop_front();
    call.done(reply);
  }
  void ok(json result = json::object()) { answer(OwnerReply::success(std::move(result))); }
  void tick() {
    ASSERT_FALSE(timers.tasks.empty());
    // Removed before it runs, since the task arms the timer again and adds a new entry while it
    // executes.
    auto task = std::move(timers.tasks.front().second);
    timers.tasks.pop_front();
    task();
  }

  static json supported() {
    return {{"assurance", {"standard", "strict"}},
            {"background", {"continue_approved", "pause_when_locked"}},
            {"capabilities", {"read", "act", "navigate"}}};
  }
  static json request(const std::string& id) {
    // The targets stand in the order t-b, t-a, so a test can tell the sorted arguments from the
    // request's own order.
    return {{"id", id},
            {"requester", {{"verified", "seat"}, {"label", "Agent " + id}}},
            {"purpose", {{"text", "Check the build"}}},
            {"targets", {{{"id", "t-b"}, {"origin", "https://b.example"}}, {{"id", "t-a"}, {"origin", "https://a.example"}}}},
            {"capabilities", {"read", "act"}},
            {"requested_duration_s", 3600}};
  }
  static json session(const std::string& id, const std::string& state) {
    // `id` names the list entry, while `session_id` is what the actions send. With 90 s left at
    // the starting clock the remaining time rounds up to 2 minutes, and "paint" has no label, so
    // the detail leaves it out.
    return {{"id", id},
            {"session_id", "S-" + id},
            {"state", state},
            {"expires", 1'800'000'000 + 90},
            {"requester", {{"verified", "seat"}, {"label", "Agent " + id}}},
            {"targets", {{{"origin", "https://a.example"}}}},
            {"capabilities", {"read", "paint"}}};
  }
  static json listing(json requests, json sessions, json extra = json::object()) {
    json result = {{"requests", std::move(requests)}, {"sessions", std::move(sessions)}, {"supported", supported()}};
    // `update` replaces members of the same name, so a test can pass its own `supported` in
    // `extra`.
    result.update(extra);
    return result;
  }
  // Opens the window and answers its first list.
  void open(json result) {
    model->show();
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    ASSERT_EQ(sent.back().op, "access_list");
    ok(std::move(result));
  }
};

// The status goes from the refresh text to the default hint once the list arrives, and two empty
// arrays give a fixed line under each heading. With nothing selected, the detail pane holds the
// placeholder.
TEST_F(AccessSessionTest, FirstShowEmptyListsAndPlaceholder) {
  model->show();
  EXPECT_EQ(view.presents, 1);
  EXPECT_EQ(view.status(), "Refreshing access…");
  ok(listing(json::array(), json::array()));
  EXPECT_EQ(view.status(), "Choose what is shared and for how long.");
  EXPECT_EQ(view.list_titles(),
            (std::vector<std::string>{"REQUESTS", "Nothing needs your approval.", "SESSIONS",
                                      "No active access sessions."}));
  EXPECT_EQ(
      view.texts(),
      (std::vector<std::string>{
          "Access requests",
          "Approve a request once. Work continues within the sites, abilities and time you choose.",
          "Requests appear here when a connected workload asks for access. You can pause or end an "
          "active session at any time."}));
  // A second show brings the same window forward, refreshes, and starts no second timer.
  model->show();
  EXPECT_EQ(view.presents, 2);
  EXPECT_EQ(timers.tasks.size(), 1u);
}

// The runner has one operation in flight and room for one waiting action. A list call made while
// it is busy is dropped, the first action is queued, and a second action is dropped as well.
TEST_F(AccessSessionTest, RunnerDropsListsQueuesOneActionAndRunsItAfterDone) {
  open(listing(json::array(), {session("1", "running")}));
  model->refresh(false);
  int list_done = 0;
  // A dropped call never gets a reply: its completion is not run, as the zero in `list_done` shows
  // at the end.
  model->call("access_list", json::object(), [&](const OwnerReply&) { ++list_done; });
  EXPECT_EQ(sent.size(), 1u);  // dropped
  std::vector<std::string> order;
  model->call("access_end", {{"session_id", "S-1"}}, [&](const OwnerReply&) { order.push_back("end done"); });
  EXPECT_EQ(view.status(), "Finishing the current refresh…");
  model->call("access_pause", {{"session_id", "S-1"}}, [&](const OwnerReply&) { order.push_back("pause done"); });
  EXPECT_EQ(sent.size(), 1u);
  // The refresh's done runs before the queued action starts.
  sent.front().done = [&, done = sent.front().done](const OwnerReply& reply) {
    // Wraps the model's own completion, to record when the reply arrives before passing it on.
    order.push_back("list done");
    done(reply);
  };
  ok(listing(json::array(), {session("1", "running")}));
  // The end operation has been sent by now but not answered, so its completion is not in the list
  // yet.
  EXPECT_EQ(order, (std::vector<std::string>{"list done"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().op, "access_end");
  EXPECT_EQ(view.status(), "Ending access…");
  ok();
  EXPECT_EQ(order, (std::vector<std::string>{"list done", "end done"}));
  EXPECT_EQ(list_done, 0);
  EXPECT_TRUE(sent.empty());
  // Checked on `ops`, which keeps every operation sent, so the second action cannot have run and
  // finished unseen.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "access_pause"), 0);
}

// A completion runs before the waiting action is started. If it sends something itself, the action
// has to keep waiting, so the order here is pause, refresh, end.
TEST_F(AccessSessionTest, QueuedActionWaitsBehindAnOperationItsPredecessorStarted) {
  open(listing(json::array(), {session("1", "running")}));
  // Selected by the item's `id`; the pause then goes out with the session's `session_id`, S-1.
  model->select_session("1");
  model->refresh(false);
  // "Pause" while the refresh runs: queued; its success forces a refresh.
  view.action("access-pause-resume").press();
  ok(listing(json::array(), {session("1", "running")}));
  ASSERT_EQ(sent.front().op, "access_pause");
  EXPECT_EQ(sent.front().args, (json{{"session_id", "S-1"}}));
  // "End access" while the pause runs; the pause's done starts the forced refresh first.
  view.action("access-end").press();
  // The pause succeeded and its completion asked for a refresh, which took the free runner ahead
  // of the waiting End access.
  ok();
  ASSERT_EQ(sent.front().op, "access_list");
  ok(listing(json::array(), {session("1", "paused")}));
  ASSERT_EQ(sent.front().op, "access_end");
}

// A failure text outranks the helper's own status. A refresh by the timer succeeds and still
// leaves it on screen; a forced refresh clears it, and then "Owner ready." returns.
TEST_F(AccessSessionTest, FailureStaysThroughTicksUntilAForcedRefresh) {
  open(listing(json::array(), json::array(), {{"owner_status", "Owner ready."}}));
  EXPECT_EQ(view.status(), "Owner ready.");
  // The id is in no list: `change` sends the session id it is given without looking it up.
  model->change("access_pause", "S-x");
  answer(OwnerReply::failure("Owner helper disconnected."));
  EXPECT_EQ(view.status(), "Owner helper disconnected.");
  EXPECT_TRUE(sent.empty());  // a failed change forces nothing
  tick();
  ok(listing(json::array(), json::array(), {{"owner_status", "Owner ready."}}));
  EXPECT_EQ(view.status(), "Owner helper disconnected.");
  model->refresh(true);
  ok(listing(json::array(), json::array(), {{"owner_status", "Owner ready."}}));
  EXPECT_EQ(view.status(), "Owner ready.");
  EXPECT_FALSE(model->last_failure());
}

// The timer keeps running in every state, but it sends a list request just when the window is
// visible and no operation is in flight.
TEST_F(AccessSessionTest, TimerActsOnlyWhileVisibleAndIdle) {
  open(listing(json::array(), json::array()));
  view.shown = false;
  tick();
  EXPECT_TRUE(sent.empty());
  view.shown = true;
  // Keeps the runner busy, so the tick below adds no list request to `ops`.
  model->change("access_end", "S-1");
  tick();
  EXPECT_EQ(ops, (std::vector<std::string>{"access_list", "access_end"}));
  ok();
  // This answers the refresh that the successful end forced, which leaves the runner idle for the
  // next tick.
  ok(listing(json::array(), json::array()));
  tick();
  EXPECT_EQ(ops.back(), "access_list");
  EXPECT_EQ(timers.tasks.size(), 1u);  // re-armed each time
  // Once the model is gone its timer and completions do nothing.
  Completion late = std::move(sent.front().done);
  sent.clear();
  model.reset();
  late(OwnerReply::success(listing(json::array(), json::array())));
  // The last armed task still fires, finds the model gone and does not arm another, so the queue
  // ends empty.
  tick();
  EXPECT_TRUE(timers.tasks.empty());
}

// The refusal arrives before `send` has returned. The runner must not mark itself busy after that,
// or no later operation could start.
TEST_F(AccessSessionTest, RefusalAnsweredAtOnceLeavesTheRunnerIdle) {
  refuse = "Another owner operation is in progress. Try again when it finishes.";
  model->show();
  EXPECT_FALSE(model->working());
  EXPECT_EQ(view.status(), *refuse);
  EXPECT_EQ(model->last_failure(), refuse);
}

// Follows the redraw counters through unchanged, forced and changed lists. An unforced refresh
// redraws the list when its requests or sessions differ by value; a new owner status alone reaches
// just the status line.
TEST_F(AccessSessionTest, ChangeDetection) {
  const json first = listing({request("r1")}, {session("s1", "running")}, {{"owner_status", "One."}});
  open(first);
  EXPECT_EQ(view.lists, 1);
  // The same lists with members in another order, and another owner status: no redraw.
  const json reordered = json::parse(R"({"owner_status":"Two.","supported":{"capabilities":["read","act","navigate"],
    "background":["continue_approved","pause_when_locked"],"assurance":["standard","strict"]},
    "sessions":[{"capabilities":["read","paint"],"targets":[{"origin":"https://a.example"}],"state":"running",
    "session_id":"S-s1","requester":{"label":"Agent s1","verified":"seat"},"id":"s1","expires":1800000090}],
    "requests":[{"targets":[{"origin":"https://b.example","id":"t-b"},{"origin":"https://a.example","id":"t-a"}],
    "requested_duration_s":3600,"purpose":{"text":"Check the build"},"capabilities":["read","act"],
    "requester":{"verified":"seat","label":"Agent r1"},"id":"r1"}]})");
  // The JSON library's default objects are sorted by key, so the member order in the text above
  // makes no difference. Arrays compare in order, which is why theirs are left as in `first`.
  model->refresh(false);
  ok(reordered);
  EXPECT_EQ(view.lists, 1);
  EXPECT_EQ(view.details, 1);
  EXPECT_EQ(view.status(), "Two.");
  // A selected request's form is left alone on an unchanged tick...
  view.entry("access-request-r1").press();
  // A selection draws the detail and leaves the list alone; `lists` is still 1 further down.
  EXPECT_EQ(view.details, 2);
  model->refresh(false);
  ok(first);
  EXPECT_EQ(view.details, 2);
  // ...a selected session's detail is redrawn (its remaining time moves on).
  view.entry("access-session-s1").press();
  EXPECT_EQ(view.details, 3);
  now += seconds(60);
  model->refresh(false);
  ok(first);
  EXPECT_EQ(view.lists, 1);
  EXPECT_EQ(view.details, 4);
  EXPECT_NE(std::find(view.texts().begin(), view.texts().end(), "Expired"), view.texts().end());
  // Forced: always redrawn. Changed: redrawn.
  model->refresh(true);
  ok(first);
  // The data equals the last result, so the redraw comes from the forced flag alone.
  EXPECT_EQ(view.lists, 2);
  model->refresh(false);
  ok(listing({request("r1"), request("r2")}, {session("s1", "running")}));
  EXPECT_EQ(view.lists, 3);
  // Without an array of objects in `sessions` only the status changes.
  for (const json& bad : {json{{"requests", json::array()}}, json{{"requests", json::array()}, {"sessions", {1}}}}) {
    // The first case has no `sessions` at all, the second an array holding a number. Either result
    // is refused whole, so its empty `requests` does not clear the requests already shown.
    model->refresh(false);
    ok(bad);
    EXPECT_EQ(view.status(), "Access sessions are not available from this owner helper yet.");
    EXPECT_EQ(view.lists, 3);
  }
  // The last good list stays on screen after both refused results.
  EXPECT_EQ(view.list_titles(), (std::vector<std::string>{"REQUESTS", "access-request-r1", "access-request-r2",
                                                          "SESSIONS", "access-session-s1"}));
}

// The request has a number for its id and the session has none. Both are skipped, yet the SESSIONS
// heading has no "No active access sessions." below it, because the array itself was not empty.
TEST_F(AccessSessionTest, ItemsWithoutTextIdAreNotListed) {
  open(listing({{{"id", 5}}, request("r1")}, {{{"state", "running"}}}));
  EXPECT_EQ(view.list_titles(),
            (std::vector<std::string>{"REQUESTS", "access-request-r1", "SESSIONS"}));
}

// Walks one approval from the form through prepare and allow to the session it creates. The
// request asks for four abilities: read and act can be chosen, navigate has a label but is not
// supported, and paint has no label at all.
TEST_F(AccessSessionTest, RequestFormAndAllowSequence) {
  json asked = request("r1");
  asked["capabilities"] = {"navigate", "act", "read", "paint"};
  json narrow = supported();
  narrow["capabilities"] = {"read", "act"};
  open(listing({asked}, json::array(), {{"supported", narrow}}));
  view.entry("access-request-r1").press();
  EXPECT_EQ(model->selected(), "r1");
  EXPECT_EQ(view.texts()[0], "Allow Agent r1?");
  EXPECT_EQ(view.texts()[1], "Requested purpose: Check the build");
  // Unsupported but known abilities are drawn disabled, so the owner sees what was asked for; an
  // unknown one gets no checkbox.
  EXPECT_EQ(view.check("access-capability-navigate").title, "Navigate within these sites (unavailable)");
  EXPECT_FALSE(view.check("access-capability-navigate").enabled);
  EXPECT_FALSE(view.check("access-capability-navigate").on);
  EXPECT_THROW(view.check("access-capability-paint"), std::runtime_error);
  EXPECT_FALSE(view.check("access-background").on);  // both supported: starts paused
  EXPECT_EQ(view.allow_title, "Allow for 1 hour");
  EXPECT_EQ(view.allow_enabled, true);
  // Checkboxes change the fields only.
  const int details = view.details;
  // These three toggles account for the arguments below: background becomes `continue_approved`,
  // assurance becomes `strict`, and act disappears, which leaves read.
  view.check("access-background").toggled(true);
  view.check("access-strict").toggled(true);
  view.check("access-capability-act").toggled(false);
  EXPECT_EQ(view.details, details);

  view.action("access-allow").press();
  ASSERT_EQ(sent.front().op, "access_prepare");
  // Disabled as soon as prepare is sent, so a second press cannot start another approval.
  EXPECT_EQ(view.allow_enabled, false);
  const json arguments = {{"request_id", "r1"},
                          {"duration_s", 3600},
                          {"targets", {"t-a", "t-b"}},
                          {"capabilities", {"read"}},
                          {"assurance", "strict"},
                          {"background", "continue_approved"}};
  EXPECT_EQ(sent.front().args, arguments);
  // Comparison by value treats 3600 and 3600.0 as equal; the dumped text would differ.
  EXPECT_EQ(sent.front().args.dump(), arguments.dump());  // sorted arrays, byte for byte
  // The echo equals the arguments sent, so the completion goes straight on and sends
  // `access_allow` with the approval id.
  ok({{"approval_id", "A-1"}, {"selection", arguments}});
  ASSERT_EQ(sent.front().op, "access_allow");
  EXPECT_EQ(sent.front().args, (json{{"approval_id", "A-1"}}));
  EXPECT_EQ(view.status(),
            "Confirming access… If the system requests owner verification, complete it within two "
            "minutes.");
  ok({{"session", {{"id", "s9"}}}});
  // The new session is selected from the reply to allow, before any list contains it. The forced
  // refresh that follows then has its detail to draw.
  EXPECT_EQ(model->selected(), "s9");
  ASSERT_EQ(sent.front().op, "access_list");
  ok(listing(json::array(), {session("s9", "running")}));
  EXPECT_EQ(view.texts()[0], "Agent s9");
  EXPECT_EQ(view.action_titles(), (std::vector<std::string>{"Pause", "End access"}));
}

// The approval goes on just when the echoed selection equals what was sent. Here the targets are
// the same two, but t-b comes before t-a, and that is enough to stop before `access_allow`.
TEST_F(AccessSessionTest, MismatchedEchoAllowsNothing) {
  open(listing({request("r1")}, json::array()));
  view.entry("access-request-r1").press();
  view.action("access-allow").press();
  json echoed = sent.front().args;
  echoed["targets"] = {"t-b", "t-a"};
  ok({{"approval_id", "A-1"}, {"selection", echoed}});
  EXPECT_EQ(view.status(),
            "This request changed. Review its updated scope before allowing access.");
  EXPECT_EQ(model->last_failure(),
            "This request changed. Review its updated scope before allowing access.");
  EXPECT_TRUE(sent.empty());
  // Without an approval id the sequence just ends.
  view.action("access-allow").press();
  // The arguments are copied into the reply before `answer` removes the entry they come from. The
  // echo matches this time, so the missing approval id is what stops the sequence.
  ok({{"selection", sent.front().args}});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "access_allow"), 0);
}

// The request is for 600 s, which matches no preset, so the form opens with the end picker at its
// latest value. Each press of Allow below fails one of the form's checks and sends nothing.
TEST_F(AccessSessionTest, FormChecksAndDurationActions) {
  json asked = request("r1");
  asked["requested_duration_s"] = 600;
  open(listing({asked}, json::array()));
  view.entry("access-request-r1").press();
  const auto& picker = std::get<EndPicker>(view.detail.items[std::size_t(
      std::find_if(view.detail.items.begin(), view.detail.items.end(),
                   [](const auto& item) { return std::holds_alternative<EndPicker>(item); }) -
      view.detail.items.begin())]);
  EXPECT_TRUE(picker.visible);
  EXPECT_EQ(picker.value, now + seconds(600));
  EXPECT_EQ(picker.latest, now + seconds(600));
  // The range starts one second ahead, which matches the shortest duration that
  // `prepare_arguments` accepts.
  EXPECT_EQ(picker.earliest, now + seconds(1));
  // Past the chosen end: refused, nothing sent.
  now += seconds(600);
  view.action("access-allow").press();
  EXPECT_EQ(view.status(), "Choose an end time within the requested duration.");
  EXPECT_TRUE(sent.empty());
  model->duration_changed(0, now);
  EXPECT_FALSE(view.picker_visible);
  EXPECT_EQ(view.allow_title, "Allow for 15 minutes");
  view.action("access-allow").press();  // 900 > 600: refused too
  EXPECT_EQ(view.status(), "Choose an end time within the requested duration.");
  // Going back to segment 3 takes the picker's value, 300 s ahead; the next call moves the end to
  // 120 s. Both lie within the 600 s, so the duration is no longer what stops Allow.
  model->duration_changed(3, now + seconds(300));
  EXPECT_TRUE(view.picker_visible);
  model->end_changed(now + seconds(120));
  // The text depends on the user's locale, so the expected value is formatted by the same
  // function.
  EXPECT_EQ(view.allow_title, "Allow until " + short_time(now + seconds(120)));
  // Clearing both targets leaves the site selection empty, which is reported before the duration
  // is looked at.
  view.check("access-target-t-a").toggled(false);
  view.check("access-target-t-b").toggled(false);
  view.action("access-allow").press();
  EXPECT_EQ(view.status(), "Choose at least one website and one ability.");
  EXPECT_TRUE(sent.empty());
}

// Each case offers one background mode or none. The form takes the mode that is there; with none,
// it holds a value the helper does not support and Allow is disabled.
TEST_F(AccessSessionTest, BackgroundAndAssuranceTexts) {
  const struct {
    json background;
    std::string text;
    bool allow;
  } cases[] = {
      {{"continue_approved"},
       "Approved work can continue while your computer is locked. Use Pause or End access to stop "
       "it.",
       true},
      {{"pause_when_locked"}, "Approved work pauses while your computer is locked.", true},
      {json::array(), "Background behavior is unavailable. Access cannot be approved yet.", false},
  };
  for (const auto& c : cases) {
    json with = supported();
    with["background"] = c.background;
    // Every case starts with a fresh model, so no selection or list carries over. The operation
    // queue is shared, which is why each case has to leave it empty.
    model = make();
    open(listing({request("r1")}, json::array(), {{"supported", with}}));
    view.entry("access-request-r1").press();
    const auto texts = view.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << c.background;
    EXPECT_EQ(view.allow_enabled, c.allow) << c.background;
    // A list result that redraws nothing leaves Allow as its form has it.
    model->refresh(false);
    ok(listing({request("r1")}, json::array(), {{"supported", with}}));
    EXPECT_EQ(view.allow_enabled, c.allow) << c.background;
    if (c.allow) {
      view.action("access-allow").press();
      EXPECT_EQ(sent.front().args["background"], c.background[0]);
      // The empty selection does not match the arguments, so no `access_allow` follows and the
      // queue is empty for the next case.
      ok({{"approval_id", "A"}, {"selection", json::object()}});
    }
  }
  // "strict" alone: starts strict; unticked, Allow stays enabled and refuses the mode.
  json strict = supported();
  strict["assurance"] = {"strict"};
  model = make();
  open(listing({request("r1")}, json::array(), {{"supported", strict}}));
  view.entry("access-request-r1").press();
  // Without "standard" the form falls back to "strict", so the box starts ticked.
  EXPECT_TRUE(view.check("access-strict").on);
  view.check("access-strict").toggled(false);
  // The toggle changes the form's field but not the button. The press runs the full check and
  // finds "standard" unsupported.
  EXPECT_EQ(view.allow_enabled, true);
  view.action("access-allow").press();
  EXPECT_EQ(view.status(), "This approval mode is not available. Refresh and review the request.");
  // This refusal is not a kept one: it is shown once and does not block later status texts.
  EXPECT_FALSE(model->last_failure());
}

// Refreshes that change nothing leave the Allow button as its form was drawn, even after the
// owner changed a choice that the helper does not support; pressing it then says why.
TEST_F(AccessSessionTest, RefreshesLeaveAllowAsTheFormDrewIt) {
  // Unticking strict sets the assurance to "standard", which this helper lacks, so computing the
  // button's state again would give false. The value true after each refresh shows that the drawn
  // state is restored instead.
  json strict = supported();
  strict["assurance"] = {"strict"};
  open(listing({request("r1")}, json::array(), {{"supported", strict}}));
  view.entry("access-request-r1").press();
  view.check("access-strict").toggled(false);
  // Runs twice because the second refresh starts from a button that the first one has already
  // disabled and restored.
  for (int refresh = 0; refresh < 2; ++refresh) {
    tick();
    ASSERT_EQ(sent.back().op, "access_list");
    EXPECT_EQ(view.allow_enabled, false);  // while the list is in flight
    ok(listing({request("r1")}, json::array(), {{"supported", strict}}));
    EXPECT_EQ(view.allow_enabled, true);
  }
  view.action("access-allow").press();
  EXPECT_EQ(view.status(), TEXT_MODE_UNAVAILABLE);
  EXPECT_TRUE(sent.empty());
}

// A list of thousands shows its first entries of each kind and counts the rest.
TEST_F(AccessSessionTest, LongListsShowTheirFirstEntriesAndCountTheRest) {
  json requests = json::array(), sessions = json::array();
  for (int i = 0; i < 2500; ++i) requests.push_back(request("r" + std::to_string(i)));
  for (std::size_t i = 0; i < LIST_LIMIT + 1; ++i)
    sessions.push_back(session("s" + std::to_string(i), "running"));
  // Has no id, so it is neither listed nor counted: the sessions line says 1 more, not 2.
  sessions.push_back({{"no", "id"}});
  open(listing(requests, sessions));
  const auto titles = view.list_titles();
  // For each kind: one heading, LIST_LIMIT entries and one line for the rest.
  ASSERT_EQ(titles.size(), 1 + LIST_LIMIT + 1 + 1 + LIST_LIMIT + 1);
  // The heading takes index 0, so request i stands at i + 1 and the last one shown at LIST_LIMIT.
  EXPECT_EQ(titles[LIST_LIMIT], "access-request-r" + std::to_string(LIST_LIMIT - 1));
  EXPECT_EQ(titles[LIST_LIMIT + 1], std::to_string(2500 - LIST_LIMIT) + " more not shown");
  EXPECT_EQ(titles[LIST_LIMIT + 2], "SESSIONS");
  EXPECT_EQ(titles.back(), "1 more not shown");
  view.entry("access-session-s0").press();
  EXPECT_EQ(view.texts()[0], "Agent s0");
}

// Declining clears the selection as soon as the reply arrives, before the forced refresh is
// answered. The placeholder is therefore drawn although the request was on screen a moment
// earlier.
TEST_F(AccessSessionTest, DeclineReturnsToThePlaceholder) {
  open(listing({request("r1")}, json::array()));
  view.entry("access-request-r1").press();
  view.action("access-not-now").press();
  ASSERT_EQ(sent.front().op, "access_decline");
  EXPECT_EQ(sent.front().args, (json{{"request_id", "r1"}}));
  EXPECT_EQ(view.status(), "Dismissing this request…");
  ok();
  EXPECT_FALSE(model->selected());
  ok(listing(json::array(), json::array()));
  EXPECT_EQ(view.texts()[0], "Access requests");
}

// Checks the lines and buttons for each state. Ended and expired sessions show no remaining time
// and no buttons; a state without its own handling also shows no time but can still be ended.
TEST_F(AccessSessionTest, SessionDetailByState) {
  // Without a state the detail says "Unknown" and is handled like the unrecognised "on hold".
  json missing_state = session("u", "x");
  missing_state.erase("state");
  // It still has an `id`, so it is listed; the missing `session_id` matters once its detail is
  // opened.
  json no_session_id = session("n", "running");
  no_session_id.erase("session_id");
  open(listing(json::array(), {session("r", "running"), session("p", "paused"), session("a", "needs_approval"),
                               session("e", "ended"), session("x", "expired"), missing_state,
                               session("o", "on hold"), no_session_id}));
  const struct {
    const char* id;
    std::vector<std::string> texts, buttons;
  } cases[] = {
      {"r",
       {"Agent r", "Running", "2 minutes remaining", "https://a.example", "Read page content"},
       {"Pause", "End access"}},
      {"p",
       {"Agent p", "Paused", "2 minutes remaining", "https://a.example", "Read page content"},
       {"Resume", "End access"}},
      {"a",
       {"Agent a", "Needs your approval", "2 minutes remaining", "https://a.example",
        "Read page content", "This session requires your approval before more work can continue."},
       {"Approve renewal…", "End access"}},
      {"e", {"Agent e", "Ended", "https://a.example", "Read page content"}, {}},
      {"x", {"Agent x", "Expired", "https://a.example", "Read page content"}, {}},
      {"u", {"Agent u", "Unknown", "https://a.example", "Read page content"}, {"End access"}},
      {"o", {"Agent o", "On Hold", "https://a.example", "Read page content"}, {"End access"}},
  };
  for (const auto& c : cases) {
    view.entry(std::string("access-session-") + c.id).press();
    EXPECT_EQ(view.texts(), c.texts) << c.id;
    EXPECT_EQ(view.action_titles(), c.buttons) << c.id;
  }
  view.entry("access-session-a").press();
  view.action("access-approve-renewal").press();
  // The renewal goes out as `access_resume`, with the status text that mentions owner
  // verification.
  EXPECT_EQ(sent.front().op, "access_resume");
  EXPECT_EQ(view.status(),
            "Confirming access… If the system requests owner verification, complete it within two "
            "minutes.");
  ok();
  ok(listing(json::array(), json::array()));  // the forced refresh
  // No session id: the fixed text, kept, and an empty pane.
  open(listing(json::array(), {no_session_id}));
  view.entry("access-session-n").press();
  // No buttons are drawn, because they would have no session id to send.
  EXPECT_TRUE(view.detail.items.empty());
  EXPECT_TRUE(view.detail.actions.empty());
  EXPECT_EQ(view.status(), "Session details are incomplete. Refresh before changing access.");
  EXPECT_EQ(model->last_failure(),
            "Session details are incomplete. Refresh before changing access.");
}

// A button acts on the session the owner saw when it was drawn, even if a refresh has since put
// another session id under the same list entry.
TEST_F(AccessSessionTest, ButtonsKeepTheSessionIdTheyWereDrawnWith) {
  open(listing(json::array(), {session("1", "running")}));
  view.entry("access-session-1").press();
  // Copied out of the view, because the refresh below replaces the detail that holds it.
  const auto pause = view.action("access-pause-resume").press;
  json renamed = session("1", "running");
  renamed["session_id"] = "S-new";
  model->refresh(false);
  ok(listing(json::array(), {renamed}));
  pause();
  EXPECT_EQ(sent.front().args, (json{{"session_id", "S-1"}}));
  answer(OwnerReply::failure("Owner operation failed; no automatic retry."));
  // A failed action does not force a refresh, and the buttons stay, so the owner can try again.
  EXPECT_EQ(view.action_titles(), (std::vector<std::string>{"Pause", "End access"}));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qel::app::owner::access
