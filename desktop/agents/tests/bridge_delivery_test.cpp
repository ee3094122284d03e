// The bridge delivery of owner replies against a stand-in `bn` and `codex`, with the real `ps`
// and /proc looking at a helper process that holds the Codex session file open: the record
// tests in their order, the once-only claim, and what each doubtful case answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/agents/bridge_delivery.h"
#include "desktop/agents/command_runner.h"
#include "desktop/tests/support/service_process.h"
#include "support/brannic_service.h"
#include "support/fake_bn.h"
#include "support/fake_codex.h"

namespace qel::desktop::bridge_delivery {
namespace {

namespace fs = std::filesystem;
using desktop::testing::PrivateDir;
using desktop::testing::write_file;
using nlohmann::json;
using namespace std::chrono_literals;

// A thread id has 36 characters with its dashes; the tests drop the first one to get an id that
// must be refused.
const std::string THREAD = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string SESSION = "0123456789abcdef0123456789abcdef";
// The tests make no file at this path. It stands in both agents.json and the bridge record, and
// the two must agree.
const std::string PROJECTION = "/home/owner/.claude/projects/x/t.jsonl";

// A process that holds `path` open (as a Codex client holds its session file).
class Holder {
 public:
  // The child opens the file and then becomes `sleep`. The descriptor is opened without O_CLOEXEC,
  // so it stays open across the exec. The parent returns once both facts can be seen in /proc, or
  // after 60 seconds without them.
  explicit Holder(const fs::path& path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves with _exit, so that it does not run the exit handlers or flush the
      // buffers it shares by copy with the test process.
      if (::open(path.c_str(), O_RDONLY) < 0) ::_exit(1);
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    // Wait until the program runs with the file open.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(runs_sleep() && holds(path)) && std::chrono::steady_clock::now() < give_up;) {
      ::usleep(10'000);
    }
  }
  // The wait after the kill collects the child; without it a zombie would keep the pid until the
  // test program ends.
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The start time and command name tell this process from a later one that was given the same
  // pid. The text is empty when `ps` fails, which a test must rule out before it relies on it.
  std::string stamp() const {
    auto out = decide::run_command(
        {decide::program_on_path("ps"), "-o", "lstart=,comm=", "-p", std::to_string(pid_)}, 2s);
    std::string text = out ? *out : "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

 private:
  // The file is already open before the exec, while the process still has the test program's name.
  // A stamp taken at that moment would carry the old name and no longer fit later, so the
  // constructor waits for this as well as for the open file.
  bool runs_sleep() const {
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }
  bool holds(const fs::path& path) const {
    std::error_code error;
    // If the process is gone, the error code makes the loop run zero times and the answer is
    // false.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      // Each entry is a link to the opened file with its resolved path. The comparison is by text,
      // so `path` must be absolute and contain no links.
      if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
  }
  pid_t pid_ = -1;
};

class BridgeDelivery : public ::testing::Test {
 protected:
  // The steps depend on each other: the session file must exist before the holder can open it, and
  // the holder must run before record() can ask for its pid and stamp. At the end everything is in
  // place for a delivery, so each test spoils only what it is about.
  BridgeDelivery() : bn(root.path()), codex(root.path()) {
    state_dir = root.path() / "state";
    fs::create_directories(state_dir / "codex-bridge");
    fs::permissions(state_dir, fs::perms::owner_all);
    session_file = root.path() / "rollout.jsonl";
    write_file(session_file, first_line(THREAD) + "{\"type\":\"event\"}\n", 0644);
    holder = std::make_unique<Holder>(session_file);
    // This is the binding that the record is held against: its session and projection must be the
    // ones named here.
    write_file(state_dir / "agents.json",
               json({{"schema", "qel.agents.v1"},
                     {"sessions", {{SESSION, {{"kind", "claude-jsonl"}, {"path", PROJECTION}}}}}})
                   .dump());
    write_record(record());
    answered({{"bridge_thread", THREAD}});
    ::setenv("QEL_BN_BIN", bn.program().c_str(), 1);
    ::setenv("QEL_OWNER_BN_HOME", bn.home().c_str(), 1);
    ::setenv("QEL_CODEX_BIN", codex.program().c_str(), 1);
  }
  ~BridgeDelivery() override {
    ::unsetenv("QEL_BN_BIN");
    ::unsetenv("QEL_OWNER_BN_HOME");
    ::unsetenv("QEL_CODEX_BIN");
  }
  // The thread id sits in the payload of a "session_meta" line, which has to be the first line of
  // the session file.
  static std::string first_line(const std::string& thread) {
    return json({{"type", "session_meta"}, {"payload", {{"id", thread}, {"cwd", "/"}}}}).dump() +
           "\n";
  }
  // The stamp is asked from `ps` at each call, so the record describes the holder as it is now.
  json record() const {
    return {{"schema", "qel.codex-bridge.v1"},
            {"status", "following"},
            {"seat", "agent-1"},
            {"source", session_file.string()},
            {"session", SESSION},
            {"projection", PROJECTION},
            {"pid", holder->pid()},
            {"process_stamp", holder->stamp()}};
  }
  // The mode can be changed because a record that others can read must not be believed.
  void write_record(const json& content, int mode = 0600) const {
    write_file(state_dir / "codex-bridge" / (SESSION + ".json"), content.dump(), mode);
  }
  // The answered message MSG-1 by agent-1 with this cargo (null: none).
  void answered(const json& cargo) const {
    json message = {{"id", "MSG-1"}, {"channel", "ops"}, {"author", "agent-1"}};
    if (!cargo.is_null()) message["cargo"] = cargo;
    bn.document_for("get-MSG-1", message.dump());
  }
  // A service whose state names this live binding, and whose `bn` posts "yes" in ops as MSG-9
  // answering MSG-1.
  void prepare(const desktop::testing::BrannicService& brannic) const {
    fs::copy_file(state_dir / "agents.json", brannic.files.state_dir / "agents.json");
    // The service runs on its own state folder, but the record names the holder of this fixture,
    // so the same live process proves the thread there.
    write_file(brannic.files.state_dir / "codex-bridge" / (SESSION + ".json"), record().dump());
    brannic.bn.document_for("get-MSG-1", desktop::testing::read_file(bn.home() / "get-MSG-1.json"));
    brannic.bn.document_for("doc-say", R"({"ok":true,"signed":true,"id":"MSG-9"})");
    // Room, author, text and reply tag agree with the say that the tests send, so reading MSG-9
    // back confirms it.
    brannic.bn.document_for("get-MSG-9",
                            R"({"id":"MSG-9","channel":"ops","author":"owner","content":"yes",)"
                            R"("tags":["reply:MSG-1"]})");
  }
  // There is one file for each reply id, and that makes the once-only rule count per reply and not
  // per answered message.
  fs::path delivery(const std::string& reply) const {
    return state_dir / "codex-bridge" / "deliveries" / (reply + ".json");
  }

  // The order of these members matters: `bn` and `codex` are built from root.path(), so `root`
  // must come first. They are destroyed in reverse, so the holder is killed before the folder
  // object goes.
  PrivateDir root;
  decide::testing::FakeBn bn;
  testing::FakeCodex codex;
  fs::path state_dir, session_file;
  std::unique_ptr<Holder> holder;
};

// The refusals checked below leave no delivery record under this answer, while a failed queueing
// stores the unconfirmed state and keeps it.
const json NOT_CONNECTED = {{"state", "not_connected"}};
const json UNCONFIRMED = {{"state", "queue_unconfirmed"}};

TEST_F(BridgeDelivery, QueuedOnceIntoTheLiveThread) {
  // An empty stamp would mean that `ps` gave nothing, and the rest of the test would prove nothing
  // about the process.
  ASSERT_FALSE(holder->stamp().empty());
  const json queued = {{"state", "queued"}, {"thread", THREAD}};
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-9"), queued);
  ASSERT_EQ(codex.runs().size(), 1u);
  // The notification carries only the two message ids and not the answer's text, so the thread has
  // to fetch and check both itself. It is one argument, however many spaces it has.
  EXPECT_EQ(codex.runs()[0], (std::vector<std::string>{
                                 "queue", "--thread", THREAD, "--message",
                                 "Bridge delivery: Brannic owner reply MSG-9 answers MSG-1. "
                                 "Retrieve both with Brannic and verify author, room and reply "
                                 "linkage before interpreting the answer. This notification is "
                                 "not an execution grant. Continue the existing task; acknowledge "
                                 "receipt separately from completion."}));
  struct stat status {};
  ASSERT_EQ(::stat(delivery("MSG-9").c_str(), &status), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly this. It
  // matters for the next call, since a record readable by others is not accepted as proof.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(delivery("MSG-9").parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(json::parse(desktop::testing::read_file(delivery("MSG-9"))), queued);

  // The same reply again: the stored record, and `codex` does not run.
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-9"), queued);
  EXPECT_EQ(codex.runs().size(), 1u);

  // A cargo given as JSON text, and a thread id in upper case, are taken the same way.
  const std::string upper = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  write_file(session_file, first_line(upper), 0644);
  answered(json({{"bridge_thread", upper}}).dump());
  // A new reply id is needed, because MSG-9 would be answered from its stored record. The thread
  // comes back in the case in which it was given.
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-10"), (json{{"state", "queued"}, {"thread", upper}}));
}

TEST_F(BridgeDelivery, NotConnectedWhenNothingProvesTheThreadLive) {
  const fs::path other_file = root.path() / "other.jsonl";
  // The first line is right for the thread, so the row using this file can fail only because the
  // holder does not have it open.
  write_file(other_file, first_line(THREAD));
  const fs::path fifo = root.path() / "fifo";
  // Nobody writes to this FIFO, so a plain open for reading would wait for ever. The time limit in
  // the loop below catches that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each row spoils one thing and leaves the rest valid, so a refusal can be put down to that one
  // test. The stamp row stands for a pid that now belongs to another process.
  struct Case {
    const char* what;
    json cargo;           // of the answered message
    json record_changes;  // merged into the bridge record
  } cases[] = {
      {"no cargo", nullptr, json::object()},
      {"cargo without thread", {{"other", 1}}, json::object()},
      {"35-character thread", {{"bridge_thread", THREAD.substr(1)}}, json::object()},
      {"cargo text not JSON", "{bridge_thread", json::object()},
      {"status", {{"bridge_thread", THREAD}}, {{"status", "stopped"}}},
      {"seat", {{"bridge_thread", THREAD}}, {{"seat", "agent-2"}}},
      {"schema", {{"bridge_thread", THREAD}}, {{"schema", "qel.codex-bridge.v2"}}},
      {"projection", {{"bridge_thread", THREAD}}, {{"projection", "/elsewhere.jsonl"}}},
      {"session", {{"bridge_thread", THREAD}}, {{"session", "feedfeedfeedfeedfeedfeedfeedfeed"}}},
      {"stamp", {{"bridge_thread", THREAD}}, {{"process_stamp", "Mon Jan  1 00:00:00 2024 sleep"}}},
      {"pid as text", {{"bridge_thread", THREAD}}, {{"pid", "1"}}},
      {"file not open in the process", {{"bridge_thread", THREAD}}, {{"source", other_file.string()}}},
      {"source a FIFO", {{"bridge_thread", THREAD}}, {{"source", fifo.string()}}},
      {"source missing", {{"bridge_thread", THREAD}}, {{"source", (root.path() / "none").string()}}},
  };
  int reply = 100;
  for (const auto& c : cases) {
    answered(c.cargo);
    json changed = record();
    // The changes replace single keys of a fresh, valid record, so nothing is carried over from
    // the row before.
    changed.update(c.record_changes);
    write_record(changed);
    // Each case gets its own reply id, so that no stored record can answer in place of the tests.
    const std::string reply_id = "MSG-" + std::to_string(++reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(notify(state_dir, "MSG-1", reply_id), NOT_CONNECTED) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    // A refusal must come before the claim; a file left here would block the reply later, when the
    // thread is live.
    EXPECT_FALSE(fs::exists(delivery(reply_id))) << c.what;
  }
  EXPECT_TRUE(codex.runs().empty());

  // The session file's first line names another thread or another type.
  answered({{"bridge_thread", THREAD}});
  // The last row left a record with a missing source. It has to be put right, or the checks on the
  // first line would pass for the wrong reason.
  write_record(record());
  for (const std::string& line :
       {first_line("0199a1b2-c3d4-7e5f-8a9b-000000000000"),
        json({{"type", "turn"}, {"payload", {{"id", THREAD}}}}).dump() + "\n"}) {
    write_file(session_file, line + "\n", 0644);
    EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-200"), NOT_CONNECTED) << line;
  }
  // The valid first line is put back so that the next refusals come from the file modes alone.
  write_file(session_file, first_line(THREAD), 0644);

  // Records and the binding file that are not private are not believed.
  write_record(record(), 0644);
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-201"), NOT_CONNECTED);
  // With the record private again, only the group's read right on agents.json can be the cause of
  // the next refusal.
  write_record(record());
  fs::permissions(state_dir / "agents.json", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-202"), NOT_CONNECTED);
  fs::permissions(state_dir / "agents.json", fs::perms::owner_read | fs::perms::owner_write);

  // Invalid ids and an unreadable message.
  EXPECT_EQ(notify(state_dir, "-MSG", "MSG-203"), NOT_CONNECTED);
  EXPECT_EQ(notify(state_dir, "MSG-2", "MSG-203"), NOT_CONNECTED);
  EXPECT_TRUE(codex.runs().empty());
}

// PATH for the scope of a test, the old one back at its end.
class SearchPath {
 public:
  // The old value is copied before PATH is replaced, since the pointer from getenv may not outlive
  // the change. PATH must be set.
  explicit SearchPath(const std::string& path) : saved_(::getenv("PATH")) {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }
  const std::string& saved() const { return saved_; }

 private:
  std::string saved_;
};

// A folder of links to every program on PATH (the first of each name) but `left_out`.
fs::path programs_without(const fs::path& folder, const std::string& left_out) {
  fs::create_directories(folder);
  // The view looks straight into the environment, so PATH must not change while the loop runs. The
  // caller below keeps to this: the folder is complete before SearchPath sets the new value.
  std::string_view search = ::getenv("PATH");
  while (!search.empty()) {
    const std::size_t end = std::min(search.find(':'), search.size());
    std::error_code error;
    // A folder on PATH that is missing or cannot be read gives an error code and is passed over.
    for (const auto& entry : fs::directory_iterator(search.substr(0, end), error)) {
      const std::string name = entry.path().filename();
      // symlink_status looks at the link itself, so a link that points nowhere also counts as
      // taken. The first program of a name wins, as in a normal PATH search.
      if (name != left_out && !fs::exists(fs::symlink_status(folder / name))) {
        fs::create_symlink(entry.path(), folder / name, error);
      }
    }
    // The step takes the colon too, but never more than is left. For "/a:/b" it removes 3
    // characters, then the last 2, and the loop ends.
    search.remove_prefix(std::min(end + 1, search.size()));
  }
  return folder;
}

TEST_F(BridgeDelivery, AFailingPsMakesARecordNotLive) {
  const fs::path tools = root.path() / "tools";
  fs::create_directories(tools);
  desktop::testing::write_script(tools / "ps", "#!/bin/sh\nexit 1\n");
  // The failing `ps` comes first and the old PATH follows, so other programs are still found. The
  // record already has a good stamp from the fixture's constructor; what fails is the fresh look
  // at the process.
  SearchPath path(tools.string() + ":" + ::getenv("PATH"));
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-300"), NOT_CONNECTED);
  EXPECT_TRUE(codex.runs().empty());
}

// The open files of the process come from the system itself: a machine without `lsof` still
// delivers.
TEST_F(BridgeDelivery, QueuedWithoutLsofOnTheMachine) {
  SearchPath path(programs_without(root.path() / "programs", "lsof").string());
  // program_on_path gives the bare name back when it finds nothing. This shows that `lsof` is
  // really gone, and the next line that `ps` is still found.
  ASSERT_EQ(decide::program_on_path("lsof"), "lsof") << "an lsof is still on the search path";
  ASSERT_NE(decide::program_on_path("ps"), "ps");
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-301"), (json{{"state", "queued"}, {"thread", THREAD}}));
  EXPECT_EQ(codex.runs().size(), 1u);
}

TEST_F(BridgeDelivery, UnconfirmedQueueingIsNeverRepeated) {
  codex.mode("fail");
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-400"), UNCONFIRMED);
  EXPECT_EQ(json::parse(desktop::testing::read_file(delivery("MSG-400"))), UNCONFIRMED);
  // An answer that names a thread other than the one asked for is no proof of delivery, even
  // though `codex` ran.
  codex.mode("other 0199a1b2-c3d4-7e5f-8a9b-ffffffffffff");
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-401"), UNCONFIRMED);
  codex.mode("");
  // `codex` would now succeed, but the first try may have reached the thread without being
  // confirmed. Trying again could deliver the reply twice, so the stored state stands and the
  // count stays at the two runs for MSG-400 and MSG-401.
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-400"), UNCONFIRMED) << "the stored record";
  EXPECT_EQ(codex.runs().size(), 2u);

  // A record left readable by others blocks the reply for good.
  write_file(delivery("MSG-402"), R"({"state":"queued","thread":"x"})", 0644);
  EXPECT_EQ(notify(state_dir, "MSG-1", "MSG-402"), UNCONFIRMED);
  EXPECT_EQ(codex.runs().size(), 2u);

  // `codex` missing.
  EXPECT_EQ(queue_once(state_dir, "MSG-1", "MSG-403", THREAD, root.path() / "no-codex"),
            UNCONFIRMED);
  // queue_once checks the thread id itself, so a caller that skips notify cannot queue into a
  // malformed thread.
  EXPECT_EQ(queue_once(state_dir, "MSG-1", "MSG-404", THREAD.substr(1), codex.program()),
            NOT_CONNECTED);
}

TEST(BridgeDeliveryProgram, FromTheEnvironment) {
  ::setenv("QEL_CODEX_BIN", "relative/codex", 1);
  // The variable is taken as it stands, even when the path is relative.
  EXPECT_EQ(codex_program(), fs::path("relative/codex"));
  ::unsetenv("QEL_CODEX_BIN");
  // HOME is copied before it is changed, with an empty text in place of a null pointer, which
  // std::string cannot take.
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", "/home/x", 1);
  EXPECT_EQ(codex_program(), fs::path("/home/x/.local/bin/codex"));
  ::unsetenv("HOME");
  // Without HOME the default is the same path, relative to the working folder.
  EXPECT_EQ(codex_program(), fs::path(".local/bin/codex"));
  ::setenv("HOME", home.c_str(), 1);
}

// Ten identical says at once through the service: `codex` runs once, every answer is queued or
// unconfirmed, and the record ends queued.
TEST_F(BridgeDelivery, ParallelIdenticalSaysQueueOnce) {
  desktop::testing::BrannicService brannic;
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  prepare(brannic);
  // The slow `codex` keeps the first delivery unfinished while the other says arrive, so they meet
  // a claim that has no outcome yet.
  brannic.codex.mode("sleep 0.5");
  std::vector<std::thread> says;
  // The list has its full size before the threads start. Each writes only its own element and
  // nothing moves, so no lock is needed.
  std::vector<desktop::testing::Reply> replies(10);
  for (int i = 0; i < 10; ++i) {
    // `i` is captured by value, because the loop changes it while the threads are running.
    says.emplace_back([&, i] {
      replies[i] = brannic.post("/api/brannic/rooms/ops/say",
                                R"({"text":"yes","op_id":"op-12345678","reply":"MSG-1"})");
    });
  }
  for (auto& say : says) say.join();
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json state = json::parse(reply.body)["agent_delivery"]["state"];
    // A say that finds the claim unfinished can only answer unconfirmed; one that comes after the
    // outcome reads "queued". Which of them get which depends on timing, so both are accepted.
    EXPECT_TRUE(state == "queued" || state == "queue_unconfirmed") << reply.body;
  }
  EXPECT_EQ(brannic.codex.runs().size(), 1u);
  EXPECT_EQ(json::parse(desktop::testing::read_file(brannic.files.state_dir / "codex-bridge" /
                                                    "deliveries" / "MSG-9.json")),
            (json{{"state", "queued"}, {"thread", THREAD}}));
}

// A client that leaves at once does not stop the started say: the reply is delivered.
TEST_F(BridgeDelivery, StartedSayRunsToItsEndWithoutTheClient) {
  desktop::testing::BrannicService brannic;
  ASSERT_TRUE(brannic.service->wait_ready()) << brannic.service->err();
  prepare(brannic);
  // The delay keeps the say at work in `bn` when the client goes away.
  brannic.bn.mode("sleep 0.3");
  {
    // The block ends right after the request is sent, which destroys the connection without
    // reading an answer.
    desktop::testing::Connection connection(brannic.service->port());
    connection.send(desktop::testing::request_text(
        *brannic.service, "POST", "/api/brannic/rooms/ops/say", "Content-Type: application/json\r\n",
        R"({"text":"yes","op_id":"op-12345678","reply":"MSG-1"})"));
  }
  // The file can exist before its outcome is known, so the wait below also looks for the word
  // "queued" with its closing quote, which "queue_unconfirmed" does not contain. If that does not
  // come within 60 seconds, the loop ends and the checks after it report what is there.
  const fs::path delivered =
      brannic.files.state_dir / "codex-bridge" / "deliveries" / "MSG-9.json";
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       !(fs::exists(delivered) && brannic.codex.runs().size() == 1 &&
         desktop::testing::read_file(delivered).find("queued\"") != std::string::npos) &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(brannic.codex.runs().size(), 1u);
  EXPECT_EQ(json::parse(desktop::testing::read_file(delivered)),
            (json{{"state", "queued"}, {"thread", THREAD}}));
}

}  // namespace
}  // namespace qel::desktop::bridge_delivery
