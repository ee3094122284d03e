// The owner windows' actions against a scripted helper, alerts and save panels answered by the
// test, and real files for the setup and the grant export.
#include "app/owner/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/owner/broker.h"
#include "app/owner/permission.h"
#include "app/owner/tests/support/fakes.h"

namespace qel::app::owner {
namespace {

using namespace fakes;

// Stands in for the windows: it records what the controller shows and keeps the newest callback of
// an alert or save panel. Nothing is answered by itself; a test calls `answer` or `choose` when it
// wants the user to act. The callbacks stay stored after a call, so one alert can be answered
// several times, and a new alert or panel replaces the earlier callback.
struct FakeUi final : OwnerUi {
  std::vector<std::string> statuses;
  std::vector<AlertSpec> alerts;
  // Takes the index of the pressed button. In these tests 0 backs out and 1 goes ahead.
  std::function<void(std::size_t)> answer;
  std::vector<SavePanelSpec> panels;
  // Takes the chosen path, or nothing when the panel is cancelled.
  std::function<void(std::optional<std::filesystem::path>)> choose;
  std::vector<std::string> copies;
  std::vector<std::uint64_t> cleared;
  // A form that passes the number checks, so a test needs to change only the field it is about.
  std::map<std::string, std::string> fields = {{"subject", "ab"},
                                               {"run", "cd"},
                                               {"origin", "https://"},
                                               {"lifetime_s", "300"},
                                               {"uses", "20"}};
  std::string chosen_verb = "read";

  void set_status(const std::string& text) override { statuses.push_back(text); }
  void alert(const AlertSpec& spec, std::function<void(std::size_t)> given) override {
    alerts.push_back(spec);
    answer = std::move(given);
  }
  void save_panel(const SavePanelSpec& spec,
                  std::function<void(std::optional<std::filesystem::path>)> given) override {
    panels.push_back(spec);
    choose = std::move(given);
  }
  // Numbers the copies from 1, so a test can tell which copy a later clearing refers to.
  std::uint64_t copy_secret(const std::string& text) override {
    copies.push_back(text);
    return copies.size();
  }
  // Only notes the number; `copies` keeps its text, so tests can still compare it.
  void clear_clipboard_if_still(std::uint64_t copy) override { cleared.push_back(copy); }
  // `at` throws for an unknown key, so a misspelt field name fails the test instead of reading as
  // empty text.
  std::string field(const std::string& key) override { return fields.at(key); }
  std::string verb() override { return chosen_verb; }
};

// Runs the real controller over a fake launcher, fake timers and `FakeUi`. An action makes the
// controller write a request line to the helper, `sent` parses that line, and `answer` feeds back
// a reply with the same id, after which the test looks at statuses, alerts, panels or launches.
// The helper must be the first process launched, and its events must be captured by `send` or
// `helper_started` before the first `answer`.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-owner-controller-XXXXXX";
    folder_ = mkdtemp(pattern);
    OwnerController::Setup setup;
    setup.executables = "/opt/qel/bin";
    setup.environment.home = folder_ / "home";
    setup.environment.data_home = folder_ / "data";
    setup.environment.bn_candidates = {folder_ / "bn"};
    // Folder and file get private modes, 0700 and 0600, because the configuration code refuses
    // more open ones and no request would then reach the helper.
    std::filesystem::create_directories(setup.environment.owner_folder());
    ::chmod(setup.environment.owner_folder().c_str(), 0700);
    // This home must show up later as `BN_HOME` in the broker's environment.
    std::ofstream(setup.environment.default_configuration()) << R"({"owner_bn_home":"/owner/bn"})";
    ::chmod(setup.environment.default_configuration().c_str(), 0600);
    // Copied before `setup` is moved away, because the tests still need the paths.
    environment_ = setup.environment;
    controller_ = std::make_unique<OwnerController>(std::move(setup), launcher_, timers_, ui_);
  }
  void TearDown() override {
    controller_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The last request line the helper got.
  nlohmann::json sent() {
    // The front process is the helper even after a broker has been launched behind it.
    const std::string& written = launcher_.processes.front()->written;
    // Starts before the final newline to find the one that ends the previous line. In "A\nB\n", of
    // 4 bytes, the search from index 2 finds index 1 and the line starts at 2. With a single line
    // nothing is found and the whole text is parsed. Something must have been written first.
    const auto start = written.rfind('\n', written.size() - 2);
    return nlohmann::json::parse(written.substr(start == std::string::npos ? 0 : start + 1));
  }
  // Each request is one line, so newlines count requests; before the first launch the count is 0.
  std::size_t sent_count() {
    if (launcher_.processes.empty()) return 0;
    const std::string& written = launcher_.processes.front()->written;
    return static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n'));
  }
  // Takes the id from the last request, since the channel drops a reply with any other id. The 1
  // is the generation of the first launch, the helper's.
  void answer(const nlohmann::json& result) {
    helper_events_.output(
        1, nlohmann::json{{"id", sent()["id"]}, {"ok", true}, {"result", result}}.dump() + "\n");
  }
  // The launcher keeps only the events of its newest launch, so the helper's are saved before a
  // broker launch replaces them. With two launches on record the condition is false and the saved
  // events stay.
  void helper_started() {
    if (launcher_.launches.size() == 1 && launcher_.launches[0].generation == 1)
      helper_events_ = launcher_.events;
  }
  // For an action that may start the helper. Once the events are saved, a test can call the
  // controller directly.
  void send(void (OwnerController::*action)()) {
    (controller_.get()->*action)();
    helper_started();
  }

  std::filesystem::path folder_;
  OwnerEnvironment environment_;
  FakeLauncher launcher_;
  FakeTimers timers_;
  FakeUi ui_;
  HelperEvents helper_events_;
  std::unique_ptr<OwnerController> controller_;
};

// One leading plus is accepted; spaces, fractions, hexadecimal and a second sign are not. The
// largest signed 64-bit value passes, and the next one up is refused, neither clamped nor wrapped.
TEST(PositiveInteger, Table) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"300", 300},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"0", {}},
      {"-0", {}},
      {"-1", {}},
      {"1.5", {}},
      {" 5", {}},
      {"5 ", {}},
      {"", {}},
      {"+", {}},
      {"++5", {}},
      {"+-5", {}},
      {"9223372036854775808", {}},
      {"0x10", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(positive_integer(text), expected) << text;
}

// Accepts plain http to a loopback host with an explicit port. The result loses the scheme and a
// single closing slash but keeps the brackets of an IPv6 address. A path, query, fragment or user
// part refuses the address, even when the user part is just an "@".
TEST(BrokerAddress, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:7434", "127.0.0.1:7434"},
      {"http://localhost:7434/", "localhost:7434"},
      {"http://[::1]:7434", "[::1]:7434"},
      {"https://127.0.0.1:7434", {}},
      {"http://10.0.0.5:7434", {}},
      {"http://127.0.0.1", {}},
      {"http://127.0.0.1:7434/api", {}},
      {"http://127.0.0.1:7434/?a=b", {}},
      {"http://127.0.0.1:7434/#top", {}},
      {"http://user@127.0.0.1:7434", {}},
      {"http://:pw@127.0.0.1:7434", {}},
      {"http://@127.0.0.1:7434", {}},
      {"127.0.0.1:7434", {}},
      {"", {}},
  };
  for (const auto& [endpoint, expected] : cases)
    EXPECT_EQ(broker_address(endpoint), expected) << endpoint;
}

TEST(Preview, TypesAndText) {
  nlohmann::json result = {{"approval_id", "A1"},
                           {"approval",
                            {{"origin", "https://example.com"},
                             {"subject", "s"},
                             {"run", "r"},
                             {"class", "act"},
                             {"lifetime_s", 120},
                             {"uses", 3}}}};
  const auto preview = read_preview(result);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview_text(*preview),
            "Website: https://example.com\nPermission: act\nLifetime: 120 seconds\nMaximum "
            "commands: 3\n\n"
            "Workload key:\ns\n\nRun:\nr\n\nThis permission applies only to the agent's dedicated "
            "browser tab.");
  // Numbers must be integers by type: text is refused, and so is 120.0 although it is whole. The
  // last value is the largest unsigned 64-bit number, which does not fit a signed one.
  for (const auto& change : {nlohmann::json{{"uses", "3"}}, nlohmann::json{{"lifetime_s", 120.0}},
                             nlohmann::json{{"uses", 18446744073709551615u}}}) {
    // A fresh copy for each change, so that only one field is wrong at a time.
    auto broken = result;
    broken["approval"].update(change);
    EXPECT_FALSE(read_preview(broken)) << change;
  }
  auto without_run = result;
  without_run["approval"].erase("run");
  EXPECT_FALSE(read_preview(without_run));
  result["approval_id"] = 7;
  EXPECT_FALSE(read_preview(result));
}

TEST_F(ControllerTest, ReviewApproveAndExport) {
  // The plus sign must be gone in the request, which carries the number 300 and not the text.
  ui_.fields["lifetime_s"] = "+300";
  send(&OwnerController::review_permission);
  EXPECT_EQ(sent()["op"], "prepare");
  EXPECT_EQ(sent()["approval"], (nlohmann::json{{"subject", "ab"},
                                                {"run", "cd"},
                                                {"origin", "https://"},
                                                {"class", "read"},
                                                {"lifetime_s", 300},
                                                {"uses", 20}}));
  // The helper answers 60 seconds where the form asked for 300, so the alert can only pass if it
  // shows what would really be granted.
  answer({{"approval_id", "A1"},
          {"approval",
           {{"origin", "https://example.com"},
            {"subject", "s"},
            {"run", "r"},
            {"class", "read"},
            {"lifetime_s", 60},
            {"uses", 20}}}});
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message, "Allow browser permission?");
  EXPECT_NE(ui_.alerts[0].informative.find("Lifetime: 60 seconds"),
            std::string::npos);  // the helper's value
  // Backing out issues nothing, but the stored callback stays usable and the loop below answers
  // the same alert again.
  ui_.answer(0);
  EXPECT_EQ(ui_.statuses.back(), "Cancelled. No permission issued.");

  // Approve, then save over an existing file and over a symbolic link.
  for (const char* name : {"grant.json", "link.json"}) {
    const auto chosen = folder_ / name;
    // Each round starts with old content and an open mode, so the 0600 and the new text checked
    // below must come from the export.
    std::ofstream(folder_ / "grant.json") << "old";
    ::chmod((folder_ / "grant.json").c_str(), 0644);
    if (std::string(name) == "link.json")
      std::filesystem::create_symlink(folder_ / "grant.json", chosen);
    ui_.answer(1);
    // The whole object is compared: an approval names only the prepared id and repeats none of the
    // displayed values. The request id differs each time, so it is taken from the line itself.
    EXPECT_EQ(sent(),
              (nlohmann::json{{"op", "approve"}, {"id", sent()["id"]}, {"approval_id", "A1"}}));
    // The keys are given out of order; the exported file must have them sorted.
    answer({{"signed_grant", {{"b", 1}, {"a", "x"}}}, {"summary", "Issued."}});
    EXPECT_EQ(ui_.statuses.back(), "Issued.");
    ASSERT_FALSE(ui_.panels.empty());
    EXPECT_EQ(ui_.panels.back().name, "browser-grant.json");
    ui_.choose(chosen);
    EXPECT_EQ(ui_.statuses.back(), "Permission approved and exported.");
    struct stat status {};
    // `lstat` does not follow links. For `link.json` a regular file here means that the link was
    // replaced, where `stat` would have reported its target and passed either way.
    ASSERT_EQ(::lstat(chosen.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream file(chosen);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}),
              "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  }
  // `rfind` from position 0 matches only at the start of the name, so this finds temporary export
  // files left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    EXPECT_EQ(entry.path().filename().string().rfind(".qel-grant-", 0), std::string::npos);
  // A folder that is gone fails the export; a cancelled panel says so.
  ui_.choose(folder_ / "missing" / "grant.json");
  EXPECT_EQ(ui_.statuses.back(),
            "Permission issued, but export failed. Check status before approving again.");
  ui_.choose(std::nullopt);
  EXPECT_EQ(ui_.statuses.back(), "Permission issued; export cancelled. It remains revocable.");
}

TEST_F(ControllerTest, GrantsThatCannotBeExported) {
  // Numbers refused: nothing is sent.
  for (const char* bad : {"0", "-1", "1.5", " 5", ""}) {
    ui_.fields["uses"] = bad;
    // Called directly, since a refused form launches no helper whose events could be saved.
    controller_->review_permission();
    EXPECT_EQ(ui_.statuses.back(), "Enter positive whole numbers for lifetime and command count.");
  }
  // The numbers are checked before anything starts, so a bad form does not even launch the helper.
  EXPECT_TRUE(launcher_.launches.empty());
  ui_.fields["uses"] = "20";
  const nlohmann::json preview = {{"approval_id", "A1"},
                                  {"approval",
                                   {{"origin", "o"},
                                    {"subject", "s"},
                                    {"run", "r"},
                                    {"class", "read"},
                                    {"lifetime_s", 60},
                                    {"uses", 20}}}};
  // A reply without a grant is no failure and shows its summary. A grant that is not an object is
  // reported as a failed export even when a summary came with it, because the permission has been
  // issued by then.
  struct Case {
    nlohmann::json result;
    std::string status;
  } cases[] = {
      {{{"summary", "Issued."}}, "Issued."},
      {{{"signed_grant", "text"}},
       "Permission issued, but export failed. Check status before approving again."},
      {{{"signed_grant", 5}, {"summary", "Issued."}},
       "Permission issued, but export failed. Check status before approving again."},
  };
  for (const auto& c : cases) {
    send(&OwnerController::review_permission);
    answer(preview);
    ui_.answer(1);
    answer(c.result);
    EXPECT_EQ(ui_.statuses.back(), c.status) << c.result;
    EXPECT_TRUE(ui_.panels.empty());
  }
  // A preview of the wrong shape shows no alert.
  const auto alerts = ui_.alerts.size();
  send(&OwnerController::review_permission);
  // Four of the approval's fields and the command count's companions are absent, so there is
  // nothing complete to ask about and the alert must not appear.
  answer({{"approval_id", "A1"}, {"approval", {{"origin", "o"}}}});
  EXPECT_EQ(ui_.statuses.back(), "Invalid approval preview. Nothing approved.");
  EXPECT_EQ(ui_.alerts.size(), alerts);
}

TEST_F(ControllerTest, BrokerLaunch) {
  send(&OwnerController::start_browser);
  EXPECT_EQ(sent()["op"], "setup");
  // The caller's home has to be an absolute path, so this one value spoils an otherwise good
  // setup.
  answer({{"config_path", "/c/config.json"},
          {"caller_home", "relative"},
          {"endpoint", "http://127.0.0.1:7434"}});
  EXPECT_EQ(ui_.statuses.back(), "Invalid gated broker setup. Nothing launched.");
  EXPECT_EQ(launcher_.launches.size(), 1u);  // the helper only

  controller_->start_browser();
  // The bracketed address with a closing slash must reach `QEL_VESK_ADDR` as "[::1]:7434".
  answer({{"config_path", "/c/config.json"},
          {"caller_home", "/home/o"},
          {"endpoint", "http://[::1]:7434/"}});
  ASSERT_EQ(launcher_.launches.size(), 2u);
  const HelperLaunch& broker = launcher_.launches[1];
  EXPECT_EQ(broker.program, "/opt/qel/bin/qel-vesk");
  EXPECT_EQ(broker.arguments, (std::vector<std::string>{"serve", "--grants", "/c/config.json"}));
  EXPECT_EQ(
      broker.set_environment,
      (std::vector<std::pair<std::string, std::string>>{
          {"QEL_HOME", "/home/o"}, {"QEL_VESK_ADDR", "[::1]:7434"}, {"BN_HOME", "/owner/bn"}}));
  // Unlike the helper, the broker is not spoken to through pipes, so `sent` and `answer` never
  // concern it.
  EXPECT_TRUE(broker.inherit_stdin);
  EXPECT_FALSE(broker.pipes);
  EXPECT_EQ(broker.stderr_fd, -1);
  EXPECT_EQ(ui_.statuses.back(), "Gated broker starting. Refresh status, then pair the extension.");
  // Kept apart from `helper_events_`, so the test can end the broker while replies still go to the
  // helper.
  const HelperEvents broker_events = launcher_.events;

  // While it runs, the button only refreshes the status.
  const auto before = sent_count();
  // One more line, and it is a status request: with a broker running no setup is asked for, so a
  // second broker cannot start.
  controller_->start_browser();
  EXPECT_EQ(sent()["op"], "status");
  EXPECT_EQ(sent_count(), before + 1);
  answer({{"summary", "ready"}});

  // It ends; a failed launch keeps the ended one, whose exit stays the one that counts.
  launcher_.processes.back()->alive = false;
  broker_events.exited(broker.generation);
  EXPECT_EQ(ui_.statuses.back(),
            "Gated broker stopped or could not start. Refresh status to inspect the configured "
            "endpoint.");
  // The helper is already running, so the setup request still goes through and only the broker's
  // launch fails.
  launcher_.failure = "no such program";
  controller_->start_browser();
  answer({{"config_path", "/c/config.json"},
          {"caller_home", "/home/o"},
          {"endpoint", "http://localhost:7434"}});
  EXPECT_EQ(ui_.statuses.back(),
            "Could not start bundled gated broker. Existing browser connections are unchanged.");
}

// Without an owner home `BN_HOME` is actively removed, or the broker would inherit whatever value
// the app runs with. The two variables still set are `QEL_HOME` and `QEL_VESK_ADDR`.
TEST_F(ControllerTest, BrokerWithoutOwnerHomeDropsBnHome) {
  nlohmann::json setup = {
      {"config_path", "/c"}, {"caller_home", "/h"}, {"endpoint", "http://localhost:1"}};
  const auto launch = broker_launch(setup, "/bin", std::nullopt);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->unset_environment, std::vector<std::string>{"BN_HOME"});
  EXPECT_EQ(launch->set_environment.size(), 2u);
}

TEST_F(ControllerTest, PairingRevocationAndSetup) {
  send(&OwnerController::pair_browser);
  answer({{"endpoint", "http://127.0.0.1:7434"},
          {"executor_token", "SECRET-TOKEN"},
          {"summary", "Paired."}});
  ASSERT_EQ(ui_.alerts.size(), 1u);
  // The token travels in a field of its own, apart from the alert's text.
  EXPECT_EQ(ui_.alerts[0].secret, "SECRET-TOKEN");
  EXPECT_EQ(ui_.alerts[0].buttons, (std::vector<std::string>{"Close", "Copy executor token"}));
  EXPECT_NE(ui_.alerts[0].informative.find(
                "\n\nEndpoint: http://127.0.0.1:7434\n\nAfter changing pairing"),
            std::string::npos);
  EXPECT_EQ(ui_.statuses.back(), "Paired.");
  ui_.answer(1);
  EXPECT_EQ(ui_.copies, std::vector<std::string>{"SECRET-TOKEN"});
  EXPECT_EQ(ui_.statuses.back(),
            "Executor token copied for 60 seconds. Paste only into QEL Vesk pairing.");
  // Request time-outs sit in the same list, so the clearing is looked for at its end, right after
  // the copy.
  ASSERT_EQ(timers_.tasks.back().first, CLIPBOARD_CLEAR_DELAY);
  timers_.tasks.back().second();
  // The clearing must name copy 1, the number that `copy_secret` gave, so that a newer copy could
  // be told apart.
  EXPECT_EQ(ui_.cleared, std::vector<std::uint64_t>{1});
  // Goes through every status so far: the token must not leak into the status text at any step.
  for (const auto& status : ui_.statuses) EXPECT_EQ(status.find("SECRET"), std::string::npos);

  // Without both texts: no alert, only the summary.
  controller_->pair_browser();
  answer({{"endpoint", "http://127.0.0.1:7434"}});
  EXPECT_EQ(ui_.alerts.size(), 1u);
  // A reply without a summary gets this general text.
  EXPECT_EQ(ui_.statuses.back(), "Owner operation completed.");

  const auto before = sent_count();
  controller_->revoke_all();
  // Backing out of the question sends nothing, which the unchanged count shows.
  ui_.answer(0);
  EXPECT_EQ(sent_count(), before);
  controller_->revoke_all();
  ui_.answer(1);
  EXPECT_EQ(sent()["op"], "revoke");
  EXPECT_EQ(sent()["all"], true);
  answer({{"summary", "Revoked."}});

  // Setup: the configuration exists here, so it stops at once.
  controller_->configure_owner();
  EXPECT_EQ(ui_.statuses.back(),
            "Owner configuration already exists. Refresh status to inspect it.");
}

TEST_F(ControllerTest, SetupWritesThenAsksForStatus) {
  // `SetUp` wrote a configuration, which would stop the setup before it looks for `bn`.
  std::filesystem::remove(environment_.default_configuration());
  controller_->configure_owner();
  EXPECT_EQ(ui_.statuses.back(),
            "Install the existing Brannic bn CLI before setting up browser authority.");
  std::ofstream(folder_ / "bn") << "#!/bin/sh\n";
  ::chmod((folder_ / "bn").c_str(), 0755);
  controller_->configure_owner();
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_NE(ui_.alerts[0].informative.find("protected by the Secret Service"), std::string::npos);
  // Asking alone writes nothing; the file appears only after the confirmation below.
  ui_.answer(0);
  EXPECT_FALSE(std::filesystem::exists(environment_.default_configuration()));
  ui_.answer(1);
  // The launch happens inside the alert's callback and not through `send`, so the events have to
  // be saved by hand.
  helper_started();
  EXPECT_TRUE(std::filesystem::exists(environment_.default_configuration()));
  EXPECT_EQ(sent()["op"], "status");
  // The owner folder opened up: the failure carries the prefix.
  std::filesystem::remove(environment_.default_configuration());
  ::chmod(environment_.owner_folder().c_str(), 0755);
  // The same alert is answered once more after the folder changed, so the folder is checked when
  // the file is written and not only when the question is asked.
  ui_.answer(1);
  EXPECT_EQ(ui_.statuses.back(), std::string(SETUP_FAILED_PREFIX) + "Unsafe owner directory.");
}

}  // namespace
}  // namespace qel::app::owner
