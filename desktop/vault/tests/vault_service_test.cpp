// The vault through the real service: the route's replies and refusals with their exact texts,
// launches with secrets through the real session host, the sealed file checked from outside,
// and the 503 of a vault that is held, damaged or without its key.
#include "desktop/vault/tests/support/vault_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/process_status.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/tests/support/keyring_session.h"
#include "desktop/vault/tests/support/stalling_fs.h"
#include "desktop/vault/tests/support/vault_files.h"

namespace qel::desktop::vault {
namespace {

using desktop::sessions_test::SessionService;
using desktop::testing::PrivateDir;
using desktop::testing::read_file;
using desktop::testing::Reply;
using desktop::testing::write_file;
using desktop::testing::write_script;
using nlohmann::json;
using testing::any_file_contains;
using testing::Home;
using testing::list;
using testing::mode_of;
using testing::open_independently;
using testing::ReadHold;
using testing::run_request;
using testing::sha256_hex;
using testing::vault_post;

// The reply text for runs and requests that are refused without a reason. The tests compare it
// whole, so a change of wording in the service has to be made here as well.
constexpr const char* GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";
// The 503 text when another service holds the vault or no login keyring is unlocked. A folder that
// breaks the rules gets a text of its own, built in AnUnsafeFolderKeepsTheVaultClosedAndIsNamed.
constexpr const char* UNAVAILABLE =
    "Vault unavailable: unlock Secret Service and close other QEL windows, then reopen QEL.";
// Distinctive enough that a search of files, replies and error output cannot hit it by chance.
constexpr const char* VALUE = "v4lue-that-must-never-show";

TEST(VaultService, ListPutDeleteWithTheirTextsAndASealedFile) {
  Home home;
  SessionService service({}, nullptr, home.launcher());
  ASSERT_TRUE(service.ready());
  json first = list(service);
  // The service has already recorded its own opening, so the counts further down start from one
  // and not from zero.
  ASSERT_EQ(first["audit"].size(), 1u);
  EXPECT_EQ(first["audit"][0]["action"], "opened");
  EXPECT_EQ(first["audit"][0]["sequence"], 1);
  EXPECT_EQ(first["audit"][0]["details"], (json{{"authority", "local desktop owner"}}));
  EXPECT_EQ(first["secrets"], json::array());
  EXPECT_EQ(first["protection"], "AES-256-GCM at rest; master key in a private key file");
  EXPECT_EQ(first["limitation"],
            "Environment injection reveals plaintext to the child process. Audit records "
            "disclosure, not every later use. Local owner or malware with equivalent access can "
            "defeat local controls.");

  Reply put = vault_post(service, {{"action", "put"}, {"name", "TOKEN"}, {"value", VALUE}});
  ASSERT_EQ(put.status, 200);
  // A put answers with the vault's state, which must not echo the value just stored.
  EXPECT_EQ(put.body.find(VALUE), std::string::npos);
  ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "OTHER"}, {"value", "x"}}).status,
            200);
  Reply removed = vault_post(service, {{"action", "delete"}, {"name", "OTHER"}});
  ASSERT_EQ(removed.status, 200);
  json after = json::parse(removed.body);
  EXPECT_EQ(after["secrets"], json::array({"TOKEN"}));
  // Four records: the opening, the put of TOKEN, the put of OTHER and the delete. Index 1 is
  // therefore TOKEN's put and index 3 the delete.
  ASSERT_EQ(after["audit"].size(), 4u);
  EXPECT_EQ(after["audit"][1]["details"], (json{{"secret", "TOKEN"}}));
  EXPECT_EQ(after["audit"][3]["action"], "deleted");
  // Looked for in the raw text, because a parsed nlohmann::json object sorts its keys and no
  // longer tells in which order they were sent.
  EXPECT_TRUE(removed.body.find(R"({"action":"deleted","at":)") != std::string::npos);

  // The file, opened with the stored key and tag, holds the same document in its key order.
  std::string plain = open_independently(home.vault_file, home.key_file);
  // Only the start is compared, up to the opening bracket of the audit. TOKEN stands alone among
  // the secrets, so the deleted OTHER has left the sealed file too and not just the reply.
  EXPECT_TRUE(
      plain.starts_with(std::string(R"({"secrets":{"TOKEN":")") + VALUE +
                        R"("},"browser_owner_key":null,"browser_authority_state":null,"audit":[)"))
      << plain;
  EXPECT_EQ(mode_of(home.vault_file), 0600);
  EXPECT_EQ(mode_of(home.vault_file.parent_path()), 0700);
  EXPECT_EQ(mode_of(home.key_file), 0600);
  // The value must be readable nowhere outside the sealed content: not in a file under HOME, not
  // in the session state and not in what the service reported as errors.
  EXPECT_FALSE(any_file_contains(home.root.path(), VALUE));
  EXPECT_FALSE(any_file_contains(service.state_dir(), VALUE));
  EXPECT_EQ(service.process().err().find(VALUE), std::string::npos);
}

TEST(VaultService, RefusalsRecordNothing) {
  Home home;
  SessionService service({}, nullptr, home.launcher());
  ASSERT_TRUE(service.ready());
  // A exists before the cases run, so a case that names it is refused for its own flaw and not for
  // a missing secret.
  ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", "a"}}).status, 200);
  // Listing adds no record of its own, so the count can be taken through it here and again at the
  // end.
  auto records = list(service)["audit"].size();
  struct Case {
    std::string body;
    int status;
    // The default lets a case name just its body and status; the 415 case replaces it with another
    // content type.
    std::string extra_headers = "Content-Type: application/json\r\n";
  };
  // The status tells where a request fails. A body that parses but has the wrong shape (an extra,
  // missing or repeated key, an unknown action) gives 422; one that does not parse, or whose
  // values break a rule, gives 400. The 413 case holds 65,536 bytes of value, and the JSON around
  // them makes the body longer still.
  std::vector<Case> cases = {
      {R"({"action":"put","name":"A","value":"b","extra":1})", 422},
      {R"({"action":"put","name":"A"})", 422},
      {R"({"action":"delete","name":"A","name":"B"})", 422},
      {R"({"action":"run","command":"/bin/true","secrets":[]})", 422},
      {R"({"action":"export"})", 422},
      {R"({"action":"list")", 400},
      {R"({"action":"list"})", 415, "Content-Type: text/plain\r\n"},
      {json{{"action", "put"}, {"name", "A"}, {"value", std::string(65'536, 'v')}}.dump(), 413},
      {R"({"action":"put","name":"has-hyphen","value":"b"})", 400},
      {R"({"action":"delete","name":"has-hyphen"})", 400},
      {json{{"action", "delete"}, {"name", std::string(129, 'N')}}.dump(), 400},
      {R"({"action":"run","command":"bin/true","args":[],"secrets":[]})", 400},
      {json{{"action", "run"},
            {"command", "/bin/true"},
            {"args", std::vector<std::string>(129, "a")},
            {"secrets", json::array()}}
           .dump(),
       400},
      {json{{"action", "run"},
            {"command", "/bin/true"},
            {"args", json::array()},
            {"secrets", std::vector<std::string>(129, "A")}}
           .dump(),
       400},
      {R"({"action":"run","command":"/bin/true","args":[],"secrets":["A","MISSING"]})", 400},
      {R"({"action":"run","command":"/no/such/program","args":[],"secrets":["A"]})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    Reply reply = service.post("/api/vault", c.body, c.extra_headers);
    EXPECT_EQ(reply.status, c.status);
    // The cut-off list body is also a 400, but it fails as JSON before it is a vault request, so
    // its text is left out of the comparison.
    if (c.status == 400 && c.body.starts_with(R"({"action":"list")") == false) {
      EXPECT_EQ(reply.body, GENERIC);
    }
  }
  // A list tolerates keys it does not know, while the first case above shows that a put with one
  // is refused.
  Reply extra = service.post("/api/vault", R"({"action":"list","anything":[1,2]})");
  EXPECT_EQ(extra.status, 200);
  // One count after the whole table is enough: a record left by any of the refused requests would
  // make it larger.
  EXPECT_EQ(list(service)["audit"].size(), records);
}

// Only a regular file is fingerprinted and run: /dev/zero would be hashed for ever with the
// vault's lock held, a FIFO or a folder has no program in it. Each is refused at once, with
// nothing recorded, and the vault goes on serving.
TEST(VaultService, RunRefusesAnythingButARegularFile) {
  Home home;
  SessionService service({}, nullptr, home.launcher());
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", "a"}}).status, 200);
  auto records = list(service)["audit"].size();
  PrivateDir dir;
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link shows that the check looks at what the path leads to: a link to a device is refused
  // like the device itself.
  ASSERT_EQ(::symlink("/dev/zero", (dir.path() / "zero").c_str()), 0);
  for (const auto& command : {std::string("/dev/zero"), (dir.path() / "zero").string(),
                              fifo.string(), dir.path().string()}) {
    SCOPED_TRACE(command);
    // This overload takes a time limit. Ten seconds instead of the default forty makes a service
    // that hangs on the device or the FIFO fail soon.
    Reply reply = vault_post(
        service.process(),
        {{"action", "run"}, {"command", command}, {"args", json::array()}, {"secrets", {"A"}}},
        std::chrono::seconds(10));
    // An assertion that ends the test, since a run that is still going could hold up the list that
    // follows.
    ASSERT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Vault can only run a regular file");
    EXPECT_EQ(list(service)["audit"].size(), records);
  }
}

// A run's program on a stalled file system: its read never ends. The read comes before the
// vault's lock, so a list meanwhile answers at once, and the stop does not wait for it.
TEST(VaultService, AStalledProgramReadHoldsUpNeitherAListNorTheStop) {
#ifndef QEL_APP_TEST_HOOKS
  GTEST_SKIP() << "holding a program's read needs a build with QEL_APP_TEST_HOOKS";
#else
  using std::chrono::steady_clock;
  Home home;
  PrivateDir dir;
  const auto fifo = dir.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto launcher = home.launcher();
  // The launcher is an `env` command line, so one more NAME=value word at its end becomes a
  // variable of the service.
  launcher.push_back("QEL_TEST_HOLD_PROGRAM_READ=" + fifo.string());
  SessionService service({}, nullptr, launcher);
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", "a"}}).status, 200);
  auto records = list(service)["audit"].size();

  // Sent on a connection of its own without waiting for the reply, which cannot come while the
  // read is held; a vault_post here would block the test.
  desktop::testing::Connection running(service.process().port());
  ASSERT_TRUE(running.send(run_request(service.process(), "/bin/sh")));
  ReadHold hold(fifo);
  ASSERT_TRUE(hold.wait_held());
  const auto asked = steady_clock::now();
  Reply listed = vault_post(service.process(), {{"action", "list"}}, std::chrono::seconds(10));
  // The request may take ten seconds but has to be answered within one, so a slow list is reported
  // as slow and not as a lost reply.
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(listed.status, 200) << "the list waited behind the held read";
  if (listed.status == 200) {
    // The count is unchanged because the held run has not come as far as recording its release.
    EXPECT_EQ(json::parse(listed.body)["audit"].size(), records);
  }

  // The hold is still in place here, so the stop is timed with the read pending. Its destructor
  // lets go at the end of the test, after the service has ended.
  const auto stopped = steady_clock::now();
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_LT(steady_clock::now() - stopped, std::chrono::seconds(10));
#endif
}

// A session host that writes its environment and its arguments (one a line) into files, then
// does what `behaviour` says.
struct FakeHost {
  // Declared first, because members are initialised in order and the paths below are built from
  // it.
  PrivateDir dir;
  std::filesystem::path program = dir.path() / "host", behaviour = dir.path() / "behaviour",
                        environment = dir.path() / "environment",
                        arguments = dir.path() / "arguments";
  // The service calls the host as `--state-dir DIR new ...`, so the third argument is the command,
  // and a call with another command ends with success and records nothing. The behaviour file is
  // sourced at each `new`: a test can rewrite it between runs, and an `exit 1` in it ends the host
  // itself. The constructor does not create that file, so a test writes it before its first run.
  FakeHost() {
    write_script(program, "#!/bin/sh\n[ \"$3\" = new ] || exit 0\nenv > '" + environment.string() +
                              "'\nprintf '%s\\n' \"$@\" > '" + arguments.string() + "'\n. '" +
                              behaviour.string() + "'\n");
  }
};

TEST(VaultService, SharedViewIsRefusedAfterTheBodyChecks) {
  Home home;
  SessionService service({"--attach-only"}, nullptr, home.launcher());
  ASSERT_TRUE(service.ready());
  Reply listed = vault_post(service, {{"action", "list"}});
  EXPECT_EQ(listed.status, 403);
  EXPECT_EQ(listed.body, "Shared view cannot access vault");
  // An unknown action gets 422 and not 403, which shows that the body is checked before the shared
  // view is turned away.
  EXPECT_EQ(service.post("/api/vault", R"({"action":"nothing"})").status, 422);
  // The refused list has not brought a vault into being either.
  EXPECT_FALSE(std::filesystem::exists(home.vault_file));
}

// The session host stand-in does what `behaviour` says for `new`, after recording its
// environment and arguments: the program as sent, which it starts by its path, told that the
// environment holds secrets.
TEST(VaultService, RunThroughAFakeSessionHost) {
  Home home;
  FakeHost host;
  desktop::testing::ServiceFiles files;
  // Set before base_options() is called, as the options are made from these fields.
  files.session_binary = host.program;
  desktop::testing::ServiceProcess service(files.base_options(), home.launcher());
  ASSERT_TRUE(service.wait_ready());
  ASSERT_EQ(
      vault_post(service, {{"action", "put"}, {"name", "QEL_TEST_MARKER"}, {"value", "vault"}})
          .status,
      200);
  ASSERT_EQ(
      vault_post(service, {{"action", "put"}, {"name", "NUL"}, {"value", std::string("a\0b", 3)}})
          .status,
      200);
  auto run = [&](const std::vector<std::string>& secrets) {
    return vault_post(service, {{"action", "run"},
                                {"command", "/bin/sh"},
                                {"args", {"-c", "true"}},
                                {"secrets", secrets}});
  };
  // The last `count` actions, oldest first. `count` must not exceed the number of records: the
  // subtraction is unsigned, so 3 records and a count of 5 would wrap to a huge index and give an
  // empty list.
  auto last_actions = [&](int count) {
    auto audit = list(service)["audit"];
    std::vector<std::string> actions;
    for (std::size_t i = audit.size() - count; i < audit.size(); ++i) {
      actions.push_back(audit[i]["action"]);
    }
    return actions;
  };
  const std::string id = "0123456789ABCDEF0123456789abcdef";

  // The id is printed with two spaces before it and a newline after it, and the reply below must
  // carry the bare id, so the service has to trim what the host prints.
  write_file(host.behaviour, "printf '  " + id + "\\n'\n");
  Reply ok = run({"QEL_TEST_MARKER"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, json({{"session", id}}).dump());
  std::string environment = read_file(host.environment);
  // The newlines on both sides match one whole line of `env` output, so neither a longer name with
  // this ending nor a longer value passes.
  EXPECT_NE(environment.find("\nQEL_TEST_MARKER=vault\n"), std::string::npos) << environment;
  // A value of the same name from elsewhere must not reach the host beside or instead of the
  // vault's.
  EXPECT_EQ(environment.find("QEL_TEST_MARKER=service"), std::string::npos);
  // One argument a line. The `--` ends the host's own options, so that the program's `-c` is
  // handed on and not read as one of them.
  EXPECT_EQ(read_file(host.arguments), "--state-dir\n" + files.state_dir.string() +
                                           "\nnew\n--holds-secrets\n--\n/bin/sh\n-c\ntrue\n");
  EXPECT_EQ(last_actions(2),
            (std::vector<std::string>{"released_to_process_launch", "session_started"}));

  // A run without secrets is allowed, and its release is recorded all the same with an empty list.
  // That record is the last but one, because session_started follows it.
  ASSERT_EQ(run({}).status, 200);
  auto audit = list(service)["audit"];
  EXPECT_EQ(audit[audit.size() - 2]["details"]["secrets"], json::array());

  // Three ways to fail: a non-zero exit, output that is no id, and 64 hex digits where an id has
  // 32. The release is recorded before the host starts, so it stays in the audit, and no
  // session_started comes after it.
  for (const std::string& behaviour :
       std::vector<std::string>{"exit 1\n", "echo not-an-id\n", "echo " + id + id + "\n"}) {
    SCOPED_TRACE(behaviour);
    write_file(host.behaviour, behaviour);
    Reply failed = run({"QEL_TEST_MARKER"});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, GENERIC);
    EXPECT_EQ(last_actions(1), std::vector<std::string>{"released_to_process_launch"});
  }
  // A value holding NUL cannot travel in an environment: refused whole, never cut short.
  write_file(host.environment, "");
  write_file(host.behaviour, "echo " + id + "\n");
  EXPECT_EQ(run({"NUL"}).status, 400);
  // The file was emptied just before, so it would hold text again had the host been started for
  // this run.
  EXPECT_EQ(read_file(host.environment), "");
  EXPECT_EQ(last_actions(1), std::vector<std::string>{"released_to_process_launch"});
}

// The program is read before the vault's lock: one left alone is recorded with the hash of its
// content and started by its path; one rewritten while it was read has no one hash: refused with
// the generic reply, nothing recorded and nothing started.
TEST(VaultService, RunRecordsTheFileItReadAndRefusesOneRewrittenMeanwhile) {
#ifndef QEL_APP_TEST_HOOKS
  GTEST_SKIP() << "holding a program's read needs a build with QEL_APP_TEST_HOOKS";
#else
  Home home;
  FakeHost host;
  PrivateDir dir;
  const auto fifo = dir.path() / "hold", program = dir.path() / "program";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  desktop::testing::ServiceFiles files;
  files.session_binary = host.program;
  auto launcher = home.launcher();
  launcher.push_back("QEL_TEST_HOLD_PROGRAM_READ=" + fifo.string());
  desktop::testing::ServiceProcess service(files.base_options(), launcher);
  ASSERT_TRUE(service.wait_ready());
  ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", "a"}}).status, 200);
  write_file(host.behaviour, "echo 0123456789abcdef0123456789abcdef\n");
  // Both texts have the same length, so the size of the file cannot give the rewrite away.
  const std::string content = "#!/bin/sh\necho one\n", other = "#!/bin/sh\necho two\n";
  // An old modification time, so that a rewrite within one tick of the clock still shows.
  auto write_old = [](const std::filesystem::path& path, const std::string& text) {
    write_file(path, text, 0700);
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // An ASSERT returns from the function it stands in, here the lambda, which therefore has to
    // return void.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    bool refused;
    // What happens to the program while the service's read of it is held.
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"left alone", false, [] {}},
      {"rewritten in place", true, [&] { write_file(program, other); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: the program is put back, and the host's two records
    // are emptied so that text from an earlier run is not taken for this one's.
    write_old(program, content);
    write_file(host.environment, "");
    write_file(host.arguments, "");
    auto records = list(service)["audit"].size();
    desktop::testing::Connection running(service.port());
    ASSERT_TRUE(running.send(run_request(service, program.string())));
    ReadHold hold(fifo);
    ASSERT_TRUE(hold.wait_held());
    // The change has to fall between wait_held and release. Earlier, the service might not have
    // begun with the file; later, it might already have finished reading it.
    c.change();
    hold.release();
    Reply reply = running.read_reply(std::chrono::seconds(60));
    auto audit = list(service)["audit"];
    if (c.refused) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, GENERIC);
      EXPECT_EQ(audit.size(), records);
      EXPECT_TRUE(read_file(host.environment).empty()) << "the session host ran";
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      // A successful run adds two records, so the release is at index `records` and
      // session_started right after it.
      ASSERT_EQ(audit.size(), records + 2);
      EXPECT_EQ(audit[records]["details"]["executable"],
                std::filesystem::canonical(program).string());
      EXPECT_EQ(audit[records]["details"]["sha256"], sha256_hex(content));
      // The host gets the path as it was sent, while the audit above names the canonical one.
      EXPECT_NE(read_file(host.arguments).find("\n--\n" + program.string() + "\n"),
                std::string::npos);
    }
  }
#endif
}

TEST(VaultService, RunDeliversASecretToAKeeperThatDoesNotHoldTheLock) {
  Home home;
  PrivateDir out;
  auto written = out.path() / "seen";
  std::string session;
  {
    SessionService service({}, nullptr, home.launcher());
    ASSERT_TRUE(service.ready());
    ASSERT_EQ(
        vault_post(service, {{"action", "put"}, {"name", "API_KEY"}, {"value", VALUE}}).status,
        200);
    Reply run = vault_post(
        service,
        {{"action", "run"},
         {"command", "/bin/sh"},
         {"args", {"-c", "printf %s \"$API_KEY\" > " + written.string() + "; exec sleep 60"}},
         {"secrets", {"API_KEY"}}});
    ASSERT_EQ(run.status, 200) << run.body;
    session = json::parse(run.body)["session"];
    EXPECT_EQ(session.size(), 32u);
    // The run's reply says that the session has started, not that the shell has written its file,
    // so the file is polled every 20 ms for up to a minute.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         read_file(written).empty() && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(written), VALUE);
    auto audit = list(service)["audit"];
    ASSERT_GE(audit.size(), 3u);
    auto release = audit[audit.size() - 2];
    EXPECT_EQ(release["action"], "released_to_process_launch");
    EXPECT_EQ(release["details"]["executable"], std::filesystem::canonical("/bin/sh").string());
    // Two arguments, `-c` and the script; the command itself is not counted.
    EXPECT_EQ(release["details"]["argument_count"], 2);
    EXPECT_EQ(release["details"]["secrets"], json::array({"API_KEY"}));
    EXPECT_EQ(release["details"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(audit.back()["details"]["session"], session);
    EXPECT_EQ(run.body.find(VALUE), std::string::npos);
    EXPECT_FALSE(any_file_contains(service.state_dir(), VALUE));

    // The keeper lives on after the service; the next service still opens the vault.
    service.process().signal(SIGTERM);
    // Waits for the end, so that the first service's own hold on the vault is gone and just the
    // keeper could still be in the way.
    service.process().wait_exit();
    SessionService next({}, nullptr, home.launcher());
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(vault_post(next, {{"action", "list"}}).status, 200);
  }
}

TEST(VaultService, HeldDamagedOrUnsafeVaultsAnswer503AndStayAsTheyWere) {
  Home home;
  {
    SessionService first({}, nullptr, home.launcher());
    ASSERT_TRUE(first.ready());
    SessionService second({}, nullptr, home.launcher());
    ASSERT_TRUE(second.ready());
    // The first service has not been sent a request yet and holds the vault already: the hold is
    // taken as it starts, not at its first use.
    Reply refused = vault_post(second, {{"action", "list"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, UNAVAILABLE);
    EXPECT_EQ(vault_post(first, {{"action", "list"}}).status, 200);
  }
  // Read after both services have gone, so the bytes are no longer changing.
  std::string good = read_file(home.vault_file);
  auto flipped = good;
  // Turns over a single bit and keeps the length, so that the authentication of AES-GCM has to
  // notice it.
  flipped[15] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes;
    int mode;
  };
  // The last case keeps the good bytes and widens the mode, so the permission alone is what closes
  // the vault.
  for (const Case& c : {Case{"tampered", flipped, 0600}, Case{"short", good.substr(0, 11), 0600},
                        Case{"group readable", good, 0640}}) {
    SCOPED_TRACE(c.name);
    write_file(home.vault_file, c.bytes, c.mode);
    SessionService service({}, nullptr, home.launcher());
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(vault_post(service, {{"action", "list"}}).status, 503);
    // A refused file is evidence and perhaps the sole copy: it must not be repaired, replaced or
    // given a stricter mode.
    EXPECT_EQ(read_file(home.vault_file), c.bytes);
    EXPECT_EQ(mode_of(home.vault_file), c.mode);
  }
}

// The vault's folder, or the key file store's, that is a symbolic link (dangling or not), a
// regular file or another user's keeps the vault closed: the 503 names that folder rather than
// the Secret Service.
TEST(VaultService, AnUnsafeFolderKeepsTheVaultClosedAndIsNamed) {
  struct Case {
    const char* name;
    // Picks which of the two folders is spoiled and whether the expected text says "vault key
    // directory" or "vault directory".
    bool of_key;
    std::function<void(const std::filesystem::path& folder, const Home& home)> spoil;
  };
  const auto link = [](const std::filesystem::path& folder, const Home& home) {
    // The link leads to a real folder of this user, so being a link is the one thing wrong with
    // it.
    std::filesystem::create_directories(home.root.path() / "elsewhere");
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_symlink(home.root.path() / "elsewhere", folder);
  };
  const auto dangling_link = [](const std::filesystem::path& folder, const Home& home) {
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_symlink(home.root.path() / "nowhere", folder);
  };
  const auto regular_file = [](const std::filesystem::path& folder, const Home&) {
    std::filesystem::create_directories(folder.parent_path());
    write_file(folder, "not a folder");
  };
  const Case cases[] = {
      {"vault folder a link", false, link},
      {"vault folder another user's", false,
       [](const std::filesystem::path& folder, const Home&) {
         std::filesystem::create_directories(folder);
         // Giving a folder to another user takes root or CAP_CHOWN, so this case needs a test run
         // that has it.
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
      {"vault folder a dangling link", false, dangling_link},
      {"vault folder a regular file", false, regular_file},
      {"key folder a link", true, link},
      {"key folder a dangling link", true, dangling_link},
      {"key folder a regular file", true, regular_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto folder = c.of_key ? home.key_file.parent_path() : home.vault_file.parent_path();
    // Spoiled before the service starts, while the folder does not exist yet; a service that ran
    // first would have made it, and the link could not be created.
    c.spoil(folder, home);
    SessionService service({}, nullptr, home.launcher());
    ASSERT_TRUE(service.ready());
    Reply refused = vault_post(service, {{"action", "list"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, std::string("Vault unavailable: unsafe vault ") +
                                (c.of_key ? "key " : "") + "directory " + folder.string() +
                                " (it must be a directory owned by this user, not a symbolic "
                                "link); fix it, then reopen QEL.");
  }
}

TEST(VaultService, SecretServiceKeyOpensReopensAndIsNeverRemade) {
  Home home;
  // The keyring keeps its files under this HOME, so the search for the value below covers them
  // too.
  testing::KeyringSession keyring(home.root.path() / "keyring");
  ASSERT_TRUE(keyring.ready());
  auto launcher = home.launcher("secret-service", keyring.address());
  {
    SessionService service({}, nullptr, launcher);
    ASSERT_TRUE(service.ready());
    json listed = list(service);
    EXPECT_EQ(listed["protection"], "AES-256-GCM at rest; master key in Secret Service");
    ASSERT_EQ(vault_post(service, {{"action", "put"}, {"name", "A"}, {"value", VALUE}}).status,
              200);
  }
  {
    SessionService service({}, nullptr, launcher);
    ASSERT_TRUE(service.ready());
    // Three records: the first opening, the put and this second opening. The stored key has
    // therefore opened the same file again.
    EXPECT_EQ(list(service)["audit"].size(), 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(home.key_file));
  EXPECT_FALSE(any_file_contains(home.root.path(), VALUE));
  // Takes the key away and leaves the sealed file, the state in which a service might be tempted
  // to start afresh.
  ASSERT_EQ(keyring.run("secret-tool clear service dev.qel-terminal.vault.v1 account master"), 0);
  std::string before = read_file(home.vault_file);
  {
    SessionService service({}, nullptr, launcher);
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(vault_post(service, {{"action", "list"}}).status, 503);
  }
  EXPECT_EQ(read_file(home.vault_file), before);
  // The look-up must still fail: a new key could not open the existing file, and storing one would
  // hide that the old key is lost.
  EXPECT_NE(keyring.run("secret-tool lookup service dev.qel-terminal.vault.v1 account master"), 0);
}

// A desktop whose keyring daemon runs without a login keyring: the service starts at once, never
// asking for a keyring to be made, and only the vault is unavailable.
TEST(VaultService, WithoutALoginKeyringTheServiceStartsAndOnlyTheVaultIsUnavailable) {
  Home home;
  testing::KeyringSession keyring(home.root.path() / "keyring", testing::Login::not_unlocked);
  ASSERT_TRUE(keyring.ready());
  SessionService service({}, nullptr, home.launcher("secret-service", keyring.address()));
  ASSERT_TRUE(service.ready());
  Reply reply = vault_post(service, {{"action", "list"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, UNAVAILABLE);
  EXPECT_FALSE(keyring.prompted());
  // Without a key there is nothing to seal with, so no vault file is left behind.
  EXPECT_FALSE(std::filesystem::exists(home.vault_file));
}

}  // namespace
}  // namespace qel::desktop::vault
