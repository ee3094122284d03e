// The main object's decisions with a recording pane and window: load recovery and the
// stopped service, crashes, the navigation policy, capture requests, bridge acceptance and
// dispatch with the pane's geometry, the menu commands.
#include <gtest/gtest.h>

#include <vector>

#include "app/logic/launch_plan.h"
#include "app/logic/scripts.h"
#include "app/logic/shell.h"
#include "app/logic/tiles.h"

namespace qel::app {
namespace {

// CAP travels as the fragment of HOME. The expected panel addresses below repeat it, so a panel
// opened without the fragment fails its test.
const std::string CAP(64, 'a');
const std::string HOME = "http://127.0.0.1:4317/#" + CAP;

// Implements both interfaces that Shell acts through and writes each recorded effect as one line
// in calls, so a test can compare what was done and in which order. The state flags answer the
// questions Shell asks about the pane; tests set them directly, and dock, add_to_surface, hide and
// place update them as a side effect. What a test expects can thus depend on the calls before it.
struct Recorder : Pane, ShellEffects {
  std::vector<std::string> calls;
  std::string window_title = "QEL Terminal";
  bool is_detached = false, is_in_surface = false, is_visible = false, active = true;
  nlohmann::json tabs = nlohmann::json::array();

  void note(std::string call) { calls.push_back(std::move(call)); }
  // Pane
  bool detached() const override { return is_detached; }
  bool in_surface() const override { return is_in_surface; }
  bool visible() const override { return is_visible; }
  bool holder_active() const override { return active; }
  void dock() override { note("dock"); is_detached = false; }
  void add_to_surface() override { note("add"); is_in_surface = true; }
  void new_tab() override { note("new_tab"); }
  void select(const std::string& id) override { note("select " + id); }
  void close(const std::string& id) override { note("close " + id); }
  void hide() override { note("hide"); is_visible = false; }
  void place(const Rect& r) override {
    // The casts cut off fractions, so the text shows whole numbers only; rounding has to have
    // happened in Shell before this call.
    note("place " + std::to_string(int(r.x)) + "," + std::to_string(int(r.y)) + " " +
         std::to_string(int(r.width)) + "x" + std::to_string(int(r.height)));
    is_visible = true;
  }
  void focus_address() override { note("focus_address"); }
  void reload() override { note("pane_reload"); }
  void open(const std::string& url) override { note("open " + url); }
  nlohmann::json snapshot() const override { return tabs; }
  // ShellEffects
  std::string title() const override { return window_title; }
  void set_title(const std::string& t) override { window_title = t; note("title " + t); }
  void evaluate_in_main(const std::string& s) override { note("eval " + s); }
  // Only the exact HOME address is written as "load home"; any other address, such as the panel's,
  // appears in full.
  void load(ViewRole, const std::string& url) override { note(url == HOME ? "load home" : "load " + url); }
  void schedule_retry() override { note("retry in 2s"); }
  void add_recovery_script() override { note("add recovery"); }
  void remove_recovery_script() override { note("remove recovery"); }
  void destroy_tile(TileKey t) override { note("destroy tile " + std::to_string(t)); }
  void read_tile_name(TileKey t) override { note("read name " + std::to_string(t)); }
  // Not noted in calls: the request waits in hides with its due time until the fixture's advance()
  // moves the clock past it.
  void schedule_tile_hide(TileKey t) override { hides.emplace_back(now + 2.0, t); }
  void hide_tile(TileKey t) override { note("hide tile " + std::to_string(t)); }
  double now = 0;  // a fake clock for the delayed hide
  std::vector<std::pair<double, TileKey>> hides;
  void toggle_fullscreen() override { note("fullscreen"); }
  void focus_main_view() override { note("focus web"); }
  Rect surface_size() const override { return {0, 0, 1000, 700}; }
  void create_panel(const std::string& url) override { note("create panel " + url); }
  void present_panel() override { note("present panel"); }
  void hide_panel() override { note("hide panel"); }
  void post_window_state(const std::string& state) override { note("notice " + state); }

  // Returns the recorded calls and leaves the list empty, so each check covers only what happened
  // since the previous one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;
const std::string WAITING = "title " + std::string(TITLE_WAITING);
const std::string SHOW = "eval " + std::string(scripts::SHOW_BROWSER);

// The recorder is declared before the shell because members are constructed in that order, and the
// shell is given the recorder twice, once as its pane and once as its effects.
struct AppShellTest : ::testing::Test {
  Recorder r;
  Shell shell{r, r};
  // With launched false the shell is not told that it started the service, as for a pinned
  // workspace. The closing take() throws away whatever finding the workspace recorded, so tests
  // begin with an empty list.
  void start(bool launched = true) {
    if (launched) shell.service_launched();
    shell.workspace_found(*loopback_workspace(HOME));
    r.take();
  }
  // The order matters: a name read for a tile that was not opened first is not recorded, as
  // TileNaming checks.
  void named_tile(TileKey tile, const std::string& name) {
    shell.tile_opened(tile);
    shell.tile_name_read(tile, name);
  }
  void advance(double seconds) {
    r.now += seconds;
    // The list is moved out first because the loop puts entries that are not yet due back into
    // r.hides; adding to a vector while iterating over it would invalidate the iteration. Such
    // entries keep their original due time: a hide due at 2.0 survives advance(1.5) and fires on a
    // further advance(0.6).
    auto due = std::move(r.hides);
    r.hides.clear();
    for (const auto& [at, tile] : due) {
      if (at <= r.now) shell.tile_hide_due(tile);
      else r.hides.emplace_back(at, tile);
    }
  }
  // The defaults describe a sender that is accepted once the workspace is known: the main view,
  // its main frame and the workspace's own origin. BridgeAcceptance changes them one at a time.
  void post(const std::string& body, ViewRole view = ViewRole::main, bool main_frame = true,
            const std::string& frame = "http://127.0.0.1:4317/") {
    shell.message(view, main_frame, frame, body);
  }
};

TEST_F(AppShellTest, FailedLoadsRetryEveryTwoSecondsAndAFinishClearsTheWaitingTitle) {
  // The two flags say whether the load had committed and whether it was cancelled. Only a
  // committed load that was cancelled goes without a retry in the main view; failures in tiles and
  // panels are not retried at all.
  shell.load_failed(ViewRole::main, false, false);
  EXPECT_EQ(r.take(), Calls{});  // before home is known nothing changes
  start();
  shell.load_failed(ViewRole::main, false, true);  // provisional: even a cancellation retries
  EXPECT_EQ(r.take(), (Calls{WAITING, "retry in 2s"}));
  shell.retry_due();
  EXPECT_EQ(r.take(), Calls{"load home"});
  shell.load_failed(ViewRole::main, true, true);  // committed and cancelled: no retry
  shell.load_failed(ViewRole::tile, false, false);
  shell.load_failed(ViewRole::panel, false, false);
  EXPECT_EQ(r.take(), Calls{});
  shell.load_failed(ViewRole::main, true, false);
  EXPECT_EQ(r.take(), (Calls{WAITING, "retry in 2s"}));
  shell.load_finished(ViewRole::panel);  // a finish in any workspace view clears it
  EXPECT_EQ(r.take(), Calls{"title QEL Terminal"});
  shell.load_finished(ViewRole::main);
  EXPECT_EQ(r.take(), Calls{});
  r.window_title = std::string(TITLE_SHARED_VIEW);  // a lab title is not a waiting one
  shell.load_finished(ViewRole::main);
  EXPECT_EQ(r.take(), Calls{});
}

TEST_F(AppShellTest, OnceTheLaunchedServiceEndedNothingLoadsHomeAgain) {
  start();
  shell.load_failed(ViewRole::main, false, false);
  r.take();
  shell.service_exited();
  EXPECT_EQ(r.take(), Calls{"title " + std::string(TITLE_SERVICE_STOPPED)});
  shell.retry_due();  // the retry pending from before the exit
  shell.load_failed(ViewRole::main, false, false);
  shell.process_crashed(ViewRole::main);
  // Three triggers follow the exit, and none of them loads home or schedules a retry. The crash
  // still adds its recovery script, and the title check below shows that the failed load did not
  // put the waiting title back.
  EXPECT_EQ(r.take(), Calls{"add recovery"});
  EXPECT_EQ(r.window_title, TITLE_SERVICE_STOPPED);
}

TEST_F(AppShellTest, APinnedWorkspaceKeepsRetrying) {
  start(false);
  shell.load_failed(ViewRole::main, false, false);
  shell.retry_due();
  EXPECT_EQ(r.take(), (Calls{WAITING, "retry in 2s", "load home"}));
}

TEST_F(AppShellTest, CrashesCloseTilesAddOneRecoveryScriptAndReload) {
  start();
  shell.tile_opened(7);
  named_tile(9, "logs");
  shell.process_crashed(ViewRole::tile, 9);  // a tile's own crash: the close event, the window stays
  shell.process_crashed(ViewRole::other, 5);
  shell.process_crashed(ViewRole::panel);
  // Only the crash of tile 9 leaves a trace, and the event carries the tile's name, not its key.
  // The panel crash does nothing because no panel has been created here; MiniBridgePanel covers
  // the case where one exists.
  EXPECT_EQ(r.take(), Calls{R"(eval window.dispatchEvent(new CustomEvent('qel-popout-close',{detail:{"id":"logs"}})))"});
  shell.process_crashed(ViewRole::main);
  // Tiles go before the reload, whether they have a name or not. The recovery script is added
  // before the page loads and stays until a load of the main view finishes.
  EXPECT_EQ(r.take(), (Calls{"destroy tile 7", "destroy tile 9", "add recovery", "load home"}));
  EXPECT_TRUE(shell.recovering());
  shell.process_crashed(ViewRole::main);  // a second crash adds no second script
  EXPECT_EQ(r.take(), Calls{"load home"});
  shell.load_finished(ViewRole::tile, 7);  // no longer a tile: no naming
  EXPECT_EQ(r.take(), Calls{});
  shell.load_finished(ViewRole::main);
  EXPECT_EQ(r.take(), Calls{"remove recovery"});
  EXPECT_FALSE(shell.recovering());
  post(R"({"action":"close-popout","id":"logs"})");  // the registries were emptied
  EXPECT_EQ(r.take(), Calls{});
}

TEST_F(AppShellTest, NavigationKeepsOnlyTheWorkspaceAndSendsClickedPublicLinksToThePane) {
  // Until the workspace is found there is no origin to compare with, so even its own address is
  // cancelled.
  EXPECT_EQ(shell.decide_navigation("http://127.0.0.1:4317/", false), NavigationDecision::cancel);
  start();
  struct Case {
    std::string url;
    bool link;
    NavigationDecision decision;
    Calls calls;
  } cases[] = {
      {"http://127.0.0.1:4317/tiles-popout.html", false, NavigationDecision::allow, {}},
      {"http://127.0.0.1:4317/#" + CAP, true, NavigationDecision::allow, {}},
      {"", true, NavigationDecision::cancel, {}},
      {"http://127.0.0.1/", true, NavigationDecision::cancel, {}},
      {"http://127.0.0.1:4318/", true, NavigationDecision::cancel, {}},
      {"http://localhost:4317/", true, NavigationDecision::cancel, {}},
      {"https://127.0.0.1:4317/", true, NavigationDecision::cancel, {}},
      {"about:blank", true, NavigationDecision::cancel, {}},
      {"data:text/html,x", true, NavigationDecision::cancel, {}},
      {"https://example.org/a", false, NavigationDecision::cancel, {}},
      {"https://example.org/a", true, NavigationDecision::cancel,
       {"dock", SHOW, "open https://example.org/a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell.decide_navigation(c.url, c.link), c.decision) << c.url;
    EXPECT_EQ(r.take(), c.calls) << c.url;
  }
}

TEST_F(AppShellTest, MicrophoneOnlyForTheWorkspace) {
  EXPECT_FALSE(shell.grants_capture("http://127.0.0.1:4317/", true, false));
  start();
  EXPECT_TRUE(shell.grants_capture("http://127.0.0.1:4317/tiles-popout.html", true, false));
  // The request is granted only with the first flag set and the second clear. Asking for both is
  // refused as a whole, not granted in part.
  EXPECT_FALSE(shell.grants_capture("http://127.0.0.1:4317/", false, true));
  EXPECT_FALSE(shell.grants_capture("http://127.0.0.1:4317/", true, true));
  EXPECT_FALSE(shell.grants_capture("http://127.0.0.1:9/", true, false));
  EXPECT_TRUE(shell.answers_confirm(ViewRole::main));
  EXPECT_FALSE(shell.answers_confirm(ViewRole::tile));
  EXPECT_FALSE(shell.answers_confirm(ViewRole::panel));
}

TEST_F(AppShellTest, BridgeAcceptance) {
  r.tabs = nlohmann::json::array();
  post(R"({"action":"list"})");
  EXPECT_EQ(r.take(), Calls{});  // before the origin is known
  start();
  // Each of the next six messages breaks one condition: the view, the frame, or the port, scheme
  // or host of the sender. None may leave a call behind, which the single check after the
  // malformed bodies confirms for all of them.
  post(R"({"action":"list"})", ViewRole::tile);
  post(R"({"action":"list"})", ViewRole::panel);
  post(R"({"action":"list"})", ViewRole::main, false);
  post(R"({"action":"list"})", ViewRole::main, true, "http://127.0.0.1:4318/");
  post(R"({"action":"list"})", ViewRole::main, true, "https://127.0.0.1:4317/");
  post(R"({"action":"list"})", ViewRole::main, true, "http://localhost:4317/");
  // Bodies that are not JSON, not an object, or lack a known action as a string are ignored.
  // Action names are case-sensitive, so "List" is not "list".
  for (const char* body : {"[]", "\"list\"", "{\"action\":1}", "{}", "{\"action\":\"List\"}",
                           "{\"action\":\"unknown\"}", "not json", "null"})
    post(body);
  EXPECT_EQ(r.take(), Calls{});
  post(R"({"action":"list","extra":true})");
  EXPECT_EQ(r.take(), Calls{"eval window.qelBrowser?.receive([])"});
  // nlohmann::json keeps object keys sorted by default, so the expected text has "selected" and
  // "sleeping" before "title" although they are set in another order here.
  r.tabs = nlohmann::json::array({{{"id", "t1"}, {"title", "a\"</script>"}, {"selected", true}, {"sleeping", false}}});
  shell.browser_state();
  EXPECT_EQ(r.take(), Calls{R"(eval window.qelBrowser?.receive([{"id":"t1","selected":true,"sleeping":false,"title":"a\"</script>"}]))"});
  r.tabs = nlohmann::json::array({{{"title", "\xff"}}});  // not UTF-8: nothing is pushed
  shell.browser_state();
  EXPECT_EQ(r.take(), Calls{});
}

TEST_F(AppShellTest, BridgeDispatch) {
  start();
  post(R"({"action":"fullscreen"})");
  post(R"({"action":"new"})");
  post(R"({"action":"select","id":"nope"})");  // unknown ids still dock and show
  post(R"({"action":"select"})");
  post(R"({"action":"close","id":"t1"})");
  // An id that is not a string closes nothing; the expected list ends with the close of t1.
  post(R"({"action":"close","id":5})");
  EXPECT_EQ(r.take(), (Calls{"fullscreen", "new_tab", "dock", SHOW, "select nope", "dock", SHOW,
                             "close t1"}));
  // A detached pane is not hidden by the page's request; the same message works once the pane is
  // docked again.
  r.is_detached = true;
  post(R"({"action":"hide"})");
  EXPECT_EQ(r.take(), Calls{});
  r.is_detached = false;
  post(R"({"action":"hide"})");
  EXPECT_EQ(r.take(), Calls{"hide"});
  named_tile(3, "logs");
  named_tile(4, "other");
  post(R"({"action":"close-popout","id":"missing"})");
  post(R"({"action":"close-popout"})");
  EXPECT_EQ(r.take(), Calls{});
  post(R"({"action":"close-popout","id":"logs"})");
  // The first message already removed the tile and its name, so the repeat finds nothing and there
  // is one destroy call.
  post(R"({"action":"close-popout","id":"logs"})");
  EXPECT_EQ(r.take(), Calls{"destroy tile 3"});
}

TEST_F(AppShellTest, LayoutGeometry) {
  start();
  // A layout needs four finite numbers, no negative position and at least 1 in each dimension;
  // otherwise it is ignored. What remains is clipped to the 1000 by 700 surface: 300 by 300 at
  // 900,650 leaves 100 by 50. Edges are rounded rather than sizes: 10.4 to 110.6 becomes 10 to
  // 111, which makes the width 101.
  struct Case {
    std::string body;
    Calls calls;
  } cases[] = {
      {R"({"action":"layout","x":0,"y":0,"width":0.5,"height":10})", {}},
      {R"({"action":"layout","x":-1,"y":0,"width":10,"height":10})", {}},
      {R"({"action":"layout","x":0,"y":0,"width":10,"height":1e999})", {}},  // infinity arrives as null
      {R"({"action":"layout","x":0,"y":"0","width":10,"height":10})", {}},
      {R"({"action":"layout","x":0,"width":10,"height":10})", {}},
      {R"({"action":"layout","x":1000,"y":0,"width":10,"height":10})", {}},  // wholly outside
      {R"({"action":"layout","x":0,"y":0,"width":1,"height":1})", {"dock", "add", "place 0,0 1x1"}},
      {R"({"action":"layout","x":900,"y":650,"width":300,"height":300})", {"place 900,650 100x50"}},
      {R"({"action":"layout","x":10.4,"y":20.6,"width":100.2,"height":50})", {"place 10,21 101x50"}},
  };
  // The cases share one recorder and depend on their order. The first accepted layout docks the
  // pane and adds it to the surface; the later ones find it there and only place it.
  for (const auto& c : cases) {
    post(c.body);
    EXPECT_EQ(r.take(), c.calls) << c.body;
  }
  r.is_detached = true;
  r.is_in_surface = false;
  // The address is not focused at once: the request waits for the next layout and is carried out
  // after the pane has been placed. The second layout then only places the pane.
  shell.focus_browser_address();
  EXPECT_EQ(r.take(), (Calls{"dock", SHOW}));
  post(R"({"action":"layout","x":0,"y":0,"width":10,"height":10})");
  post(R"({"action":"layout","x":0,"y":0,"width":10,"height":10})");  // focuses only once
  EXPECT_EQ(r.take(), (Calls{"dock", "add", "place 0,0 10x10", "focus_address", "place 0,0 10x10"}));
}

TEST_F(AppShellTest, Commands) {
  start();
  r.is_visible = true;
  shell.new_workspace_tab();
  EXPECT_EQ(r.take(), (Calls{"hide", "focus web", "eval window.qelBrowser?.newTab()"}));
  // While the pane is detached, showing the terminal only tells the page; docked, the pane is
  // hidden as well.
  r.is_detached = true;
  shell.show_terminal();
  EXPECT_EQ(r.take(), Calls{"eval window.qelBrowser?.hide()"});
  r.is_detached = false;
  shell.show_terminal();
  EXPECT_EQ(r.take(), (Calls{"hide", "eval window.qelBrowser?.hide()"}));
  shell.show_browser();
  EXPECT_EQ(r.take(), (Calls{"dock", SHOW}));
  const std::string reload = "eval " + std::string(scripts::RELOAD_VIEW);
  // The reload goes to the pane only when it is visible and the window holding it is active. With
  // either condition missing, the workspace view is reloaded instead.
  r.is_visible = false;
  shell.reload_view();
  r.is_visible = true;
  r.active = false;
  shell.reload_view();
  r.active = true;
  shell.reload_view();
  EXPECT_EQ(r.take(), (Calls{reload, reload, "pane_reload"}));
  shell.pane_attached();
  r.is_detached = true;
  shell.pane_detached();
  EXPECT_EQ(r.take(), (Calls{"dock", SHOW, "eval window.qelBrowser?.hide()"}));
}

TEST_F(AppShellTest, MiniBridgePanel) {
  // Without a known workspace there is no address for a panel, so this call leaves nothing behind
  // and the minimize below produces only its notice.
  shell.show_bridge_mini();
  shell.main_window_minimized(true);  // before home: the notice, no panel
  shell.main_window_minimized(false);
  EXPECT_EQ(r.take(), (Calls{"notice minimized", "notice restored"}));
  start();
  shell.main_window_minimized(true);
  EXPECT_EQ(r.take(), (Calls{"notice minimized", "create panel http://127.0.0.1:4317/bridge.html#" + CAP}));
  shell.main_window_minimized(false);
  shell.main_window_minimized(true);  // the second time: the same panel, no reload
  shell.show_bridge_mini();
  EXPECT_EQ(r.take(), (Calls{"notice restored", "hide panel", "notice minimized", "present panel", "present panel"}));
  // A crashed panel is loaded again at its own address; it is not created a second time.
  shell.process_crashed(ViewRole::panel);
  EXPECT_EQ(r.take(), Calls{"load http://127.0.0.1:4317/bridge.html#" + CAP});
}

}  // namespace
}  // namespace qel::app

namespace qel::app {
namespace {

// The event script is these two parts with the tile's JSON between them. Only the first has the
// "eval " prefix, because the recorder writes the whole script as one call.
const std::string CLOSE_BEFORE = "eval " + std::string(scripts::POPOUT_CLOSE_BEFORE);
const std::string CLOSE_AFTER = std::string(scripts::POPOUT_CLOSE_AFTER);

TEST_F(AppShellTest, NewWindowRequests) {
  const std::string tile = "http://127.0.0.1:4317/tiles-popout.html";
  EXPECT_FALSE(shell.accept_new_window(ViewRole::main, "http://127.0.0.1:4317/", tile, false));
  start();
  shell.tile_opened(7);
  // A window is accepted only when a main or tile view on a workspace page asks for exactly the
  // tile address. The text is compared as it stands: an added "?" or "#", different case or a
  // "/x/../" detour is refused. A clicked public link opens in the pane, even from the panel, yet
  // still counts as not accepted because no new window is made.
  struct Case {
    ViewRole requester;
    std::string page, url;
    bool link, accepted;
    Calls calls;
  } cases[] = {
      {ViewRole::main, "http://127.0.0.1:4317/#" + CAP, tile, false, true, {}},
      {ViewRole::tile, "http://127.0.0.1:4317/tiles-popout.html", tile, true, true, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", tile + "?", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", tile + "#", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", tile + "?a=1", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", tile + "#x", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1:4317/tiles-popout.htm", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1:4317/Tiles-popout.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1:4317/x/../tiles-popout.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1:4317/bridge.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1:4318/tiles-popout.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://127.0.0.1/tiles-popout.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://localhost:4317/tiles-popout.html", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "", true, false, {}},
      {ViewRole::panel, "http://127.0.0.1:4317/bridge.html", tile, false, false, {}},
      {ViewRole::other, "http://127.0.0.1:4317/tiles-popout.html", tile, false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4318/", tile, false, false, {}},
      {ViewRole::main, "https://example.org/", tile, false, false, {}},
      // A public site: to the pane when the user clicked a link, nowhere when a script asked.
      {ViewRole::main, "http://127.0.0.1:4317/", "https://example.org/a", false, false, {}},
      {ViewRole::main, "http://127.0.0.1:4317/", "https://example.org/a", true, false,
       {"dock", SHOW, "open https://example.org/a"}},
      {ViewRole::panel, "http://127.0.0.1:4317/bridge.html", "https://example.org/b", true, false,
       {"dock", SHOW, "open https://example.org/b"}},
      {ViewRole::main, "http://127.0.0.1:4317/", "http://localhost:9/", true, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell.accept_new_window(c.requester, c.page, c.url, c.link), c.accepted) << c.url;
    EXPECT_EQ(r.take(), c.calls) << c.url;
  }
}

TEST_F(AppShellTest, TileNaming) {
  start();
  shell.tile_opened(7);
  shell.load_finished(ViewRole::tile, 7);
  EXPECT_EQ(r.take(), Calls{"read name 7"});
  const std::string limit(TILE_NAME_LIMIT, 'n');
  std::string scalars;  // 160 scalars of two, three and four bytes
  // The three characters take 2, 3 and 4 bytes in turn, so the 160 scalars fill 479 bytes. A limit
  // counted in bytes would reject this name.
  for (int i = 0; i < 160; ++i) scalars += i % 3 == 0 ? "\xc3\xa9" : i % 3 == 1 ? "\xe2\x82\xac" : "\xf0\x9f\x98\x80";
  struct Case {
    std::optional<std::string> value;
    std::string kept;
  } cases[] = {
      {"first", "first"},
      {limit, limit},
      {limit + "n", limit},          // 161: the earlier name stays
      {std::nullopt, limit},         // not a string, or an error
      {scalars, scalars},            // counted in Unicode scalars, not bytes
      {scalars + "\xc3\xa9", scalars},
      {"", ""},                      // an empty name is a name
  };
  // All cases act on the same tile in order, so each expected name depends on the one before: a
  // rejected value leaves the previous name standing. The name is read back through the event that
  // a close request sends.
  for (const auto& c : cases) {
    shell.tile_name_read(7, c.value);
    shell.tile_close_requested(7);
    EXPECT_EQ(r.take(), (Calls{CLOSE_BEFORE + nlohmann::json{{"id", c.kept}}.dump() + CLOSE_AFTER}));
  }
  shell.tile_name_read(8, "stray");  // not a tile: nothing is recorded
  // True lets the window close in the ordinary way, as for any window that is not a registered
  // tile. For a tile the answer is false: it stays until its page replies or the delay runs out.
  EXPECT_TRUE(shell.tile_close_requested(8));
  EXPECT_FALSE(shell.is_tile(8));
  EXPECT_EQ(r.take(), Calls{});
}

TEST_F(AppShellTest, TileCloseLifecycle) {
  start();
  // Answered within 2 s: the page's "close-popout" destroys it, the late hide finds nothing.
  named_tile(3, "answered");
  EXPECT_FALSE(shell.tile_close_requested(3));
  EXPECT_EQ(r.take(), Calls{CLOSE_BEFORE + R"({"id":"answered"})" + CLOSE_AFTER});
  advance(1.5);
  post(R"({"action":"close-popout","id":"answered"})");
  // The clock is now at 2.1, past the hide due at 2.0. That hide still fires, but the tile is no
  // longer registered, so no "hide tile 3" follows.
  advance(0.6);
  EXPECT_EQ(r.take(), Calls{"destroy tile 3"});
  // Unanswered: hidden at 2 s, still registered, and a later "close-popout" ends it.
  named_tile(4, "quiet");
  EXPECT_FALSE(shell.tile_close_requested(4));
  r.take();
  advance(1.9);
  EXPECT_EQ(r.take(), Calls{});
  advance(0.1);
  EXPECT_EQ(r.take(), Calls{"hide tile 4"});
  // Hiding does not unregister the tile or forget its name, which is why the page's reply can
  // still destroy it a minute later.
  EXPECT_TRUE(shell.is_tile(4));
  advance(60);
  post(R"({"action":"close-popout","id":"quiet"})");
  EXPECT_EQ(r.take(), Calls{"destroy tile 4"});
  // An unnamed tile sends {} and cannot be closed by name.
  shell.tile_opened(5);
  shell.tile_close_requested(5);
  EXPECT_EQ(r.take(), Calls{CLOSE_BEFORE + "{}" + CLOSE_AFTER});
  // Its page's window.close(): the event, then it ends; a second close or a late hide does nothing.
  shell.tile_closed_itself(5);
  shell.tile_closed_itself(5);
  // The close request made for tile 5 above left a hide pending. It falls due here, after the tile
  // has ended, and must add nothing to the list.
  advance(2);
  EXPECT_EQ(r.take(), (Calls{CLOSE_BEFORE + "{}" + CLOSE_AFTER, "destroy tile 5"}));
  // The main window is no tile: it closes as usual.
  EXPECT_TRUE(shell.tile_close_requested(99));
}

TEST(AppTiles, PlacementAndPage) {
  // Frame rectangles, top-left origin: 40 right, bottom 40 above the main window's bottom.
  EXPECT_EQ(tile_frame({100, 50, 1222, 826}, 762, 626), (Rect{140, 210, 762, 626}));
  // The result is not clamped: 466 - 40 - 626 = -200, so a tile taller than the main window can
  // start above the top of the screen.
  EXPECT_EQ(tile_frame({0, 0, 700, 466}, 762, 626), (Rect{40, -200, 762, 626}));
  EXPECT_TRUE(is_tile_page("http://127.0.0.1:9/tiles-popout.html", std::string("http://127.0.0.1:9")));
  // With no origin known yet, no address counts as a tile page.
  EXPECT_FALSE(is_tile_page("http://127.0.0.1:9/tiles-popout.html", std::nullopt));
}

}  // namespace
}  // namespace qel::app
