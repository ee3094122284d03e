// Interface state, view snapshot and view actions against the real service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/files/tests/support/files_service.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using nlohmann::json;
using HttpReply = testing::Reply;

// This is the exact text of a GET with nothing saved. Its keys are in alphabetical order, unlike
// those in the stored file.
constexpr char DEFAULT_REPLY[] =
    R"({"activity_open":false,"activity_width":null,"last_device":null,"last_session":null,"typing":{}})";

// A file that cannot be opened reads as an empty string, not as an error.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the mode is set.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Each test starts its own service, so files placed in its state directory are seen by that
// service alone.
class InterfaceState : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.started()); }
  fs::path file(const char* name) { return service_.state_dir() / name; }
  Service service_;
};

TEST_F(InterfaceState, DamagedStateReadsAsDefaultUntilTheNextSave) {
  EXPECT_EQ(service_.get("/api/ui-state").body, DEFAULT_REPLY);

  // In order: a width below the minimum of 200, an unknown key, a repeated key, a text cut short,
  // and bytes that are not UTF-8. One bad part discards the whole document, so the valid
  // activity_open beside "extra" is not used either.
  for (std::string damaged :
       {R"({"activity_width":150})", R"({"activity_open":true,"extra":1})",
        R"({"activity_open":true,"activity_open":false})", R"({"last_session":"abc)", "\xff\xfe"}) {
    write_file(file("ui-state.json"), damaged, fs::perms::owner_read | fs::perms::owner_write);
    HttpReply reply = service_.get("/api/ui-state");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, DEFAULT_REPLY) << damaged;
    EXPECT_EQ(content(file("ui-state.json")), damaged);  // left as it was
  }

  // Fields left out of a save are stored with their defaults. The typing entries are posted with
  // zeta first and come back sorted by name.
  HttpReply saved = service_.post(
      "/api/ui-state",
      R"({"typing":{"zeta":"phone","alpha":"app"},"activity_width":1200,"last_session":"s-1_A"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"saved":true})");
  EXPECT_EQ(content(file("ui-state.json")),
            R"({"last_session":"s-1_A","last_device":null,"activity_open":false,)"
            R"("activity_width":1200,"typing":{"alpha":"app","zeta":"phone"}})");
  // No temporary file may remain once the save has been answered.
  EXPECT_FALSE(fs::exists(file("ui-state.json.tmp")));
  EXPECT_EQ(service_.get("/api/ui-state").body,
            R"({"activity_open":false,"activity_width":1200,"last_device":null,)"
            R"("last_session":"s-1_A","typing":{"alpha":"app","zeta":"phone"}})");

  // A save replaces the whole document and is not merged: the width 1200, the session and the
  // typing entries from before are gone. Comparing parsed JSON ignores the layout of the expected
  // text.
  ASSERT_EQ(service_.post("/api/ui-state", R"({"activity_open":true})").status, 200);
  EXPECT_EQ(json::parse(service_.get("/api/ui-state").body),
            json::parse(R"({"activity_open":true,"activity_width":null,"last_device":null,
                            "last_session":null,"typing":{}})"));
}

TEST_F(InterfaceState, SavesAreCheckedBeforeAnythingIsWritten) {
  // The two objects lie on either side of the limit of 64 typing entries.
  json typing64 = json::object(), typing65 = json::object();
  for (int i = 0; i < 65; ++i) {
    if (i < 64) typing64["t" + std::to_string(i)] = "browser";
    typing65["t" + std::to_string(i)] = "browser";
  }
  struct Case {
    std::string body;
    int status;
  };
  // 422 means that the body does not fit the expected fields and types; 400 means that it fits but
  // a value breaks a rule. So width 1201 gives 400, while 70000, -1 and 300.5 give 422. A session
  // id may have 64 characters and a device id 32.
  const Case cases[] = {
      {R"({"activity_width":200})", 200},
      {R"({"activity_width":199})", 400},
      {R"({"activity_width":1201})", 400},
      {R"({"activity_width":70000})", 422},
      {R"({"activity_width":-1})", 422},
      {R"({"activity_width":300.5})", 422},
      {json{{"last_session", std::string(64, 'a')}}.dump(), 200},
      {json{{"last_session", std::string(65, 'a')}}.dump(), 400},
      {json{{"last_device", std::string(32, 'b')}}.dump(), 200},
      {json{{"last_device", std::string(33, 'b')}}.dump(), 400},
      {R"({"last_device":""})", 400},
      {R"({"last_session":"a.b"})", 400},
      {R"({"last_session":"a/b"})", 400},
      {json{{"typing", typing64}}.dump(), 200},
      {json{{"typing", typing65}}.dump(), 400},
      {R"({"typing":{"x":"cli"}})", 400},
      {R"({"typing":{"x":"App"}})", 400},
      {R"({"typing":null})", 422},
      {R"({"activity_open":null})", 422},
      {R"({"unknown":1})", 422},
      {R"([])", 422},
  };
  const std::string before = R"({"last_session":"keep"})";
  for (const Case& c : cases) {
    // Every case starts from a known document, since an accepted case replaces it. After a refusal
    // "keep" must still be in the file, which shows that nothing was written.
    ASSERT_EQ(service_.post("/api/ui-state", before).status, 200);
    HttpReply reply = service_.post("/api/ui-state", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "Invalid interface state");
    }
    if (c.status != 200) {
      EXPECT_NE(content(file("ui-state.json")).find("keep"), std::string::npos) << c.body;
    }
  }
  // The body is blanks followed by an empty object, so its size of 70,002 bytes is what gets it
  // refused.
  HttpReply oversized = service_.post("/api/ui-state", std::string(70'000, ' ') + "{}");
  EXPECT_EQ(oversized.status, 413);
}

TEST_F(InterfaceState, SnapshotIsStoredByteForByte) {
  // The uneven blanks are deliberate input: parsing and writing the document again would lose
  // them, and the byte comparison would fail.
  const std::string head = R"({ "schema" : "qel.view-snapshot.v1", "pad": ")";
  // The 2 stands for the closing quote and brace. The head has 45 bytes, so the padding is 262,097
  // and the total 262,144, the largest size accepted.
  const std::string exact = head + std::string(262'144 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 262'144u);
  HttpReply saved = service_.post("/api/view-snapshot", exact, "text/plain");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"saved":true})");
  EXPECT_EQ(content(file("view-snapshot.json")), exact);
  struct stat status {};
  ASSERT_EQ(::stat(file("view-snapshot.json").c_str(), &status), 0);
  // The mask removes the file type bits and leaves the permissions, which must be read and write
  // for the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // One blank more than the limit is too large. The schema must be a member of the top-level
  // object with the exact version; inside an array, a nested object or a plain string it does not
  // count.
  const Case cases[] = {
      {exact + " ", 413, "Snapshot too large"},
      {"{not json", 400, "Invalid snapshot"},
      {R"([{"schema":"qel.view-snapshot.v1"}])", 400, "Unsupported snapshot"},
      {R"({"inner":{"schema":"qel.view-snapshot.v1"}})", 400, "Unsupported snapshot"},
      {R"({"schema":"qel.view-snapshot.v2"})", 400, "Unsupported snapshot"},
      {R"("qel.view-snapshot.v1")", 400, "Unsupported snapshot"},
  };
  for (const Case& c : cases) {
    HttpReply reply = service_.post("/api/view-snapshot", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, c.text);
  }
  EXPECT_EQ(content(file("view-snapshot.json")), exact);  // the old snapshot stays
}

TEST_F(InterfaceState, ViewActionsAreCollectedOnce) {
  EXPECT_EQ(service_.get("/api/view-actions").body, R"({"actions":[]})");

  // The queue begins with three entries that will be refused: one of 81 characters, one with a
  // blank and one with a slash. The empty string inserted after the first is accepted.
  json queue = json::array({std::string(81, 'a'), "has blank", "a/b"});
  for (int i = 0; i < 20; ++i) queue.push_back("open:tab-" + std::to_string(i));
  queue.insert(queue.begin() + 1, "");
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  write_file(file("view-actions.json"), queue.dump(), owner_only);
  HttpReply first = service_.get("/api/view-actions");
  ASSERT_EQ(first.status, 200);
  // Filtering comes before the limit of 16: the empty entry and tab-0 to tab-14 are returned.
  // Cutting the first 16 of the 24 raw entries would have ended at tab-11.
  json expected = json::array({""});
  for (int i = 0; i < 15; ++i) expected.push_back("open:tab-" + std::to_string(i));
  EXPECT_EQ(json::parse(first.body)["actions"], expected);
  // Reading consumes the file, so tab-15 to tab-19 are dropped and not kept for the next call.
  EXPECT_FALSE(fs::exists(file("view-actions.json")));
  EXPECT_EQ(service_.get("/api/view-actions").body, R"({"actions":[]})");

  // One entry that is not a string voids the whole list, including the valid "a", and the file is
  // still removed.
  write_file(file("view-actions.json"), R"(["a", 1])", owner_only);
  EXPECT_EQ(service_.get("/api/view-actions").body, R"({"actions":[]})");
  EXPECT_FALSE(fs::exists(file("view-actions.json")));
}

TEST_F(InterfaceState, ViewActionsMustBeOurPrivateFile) {
  const std::string refused = "view-actions.json must be a private file owned by this user";
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;

  // The content is fine and only the mode, readable by group and others, causes the refusal. A
  // refused file is left in place, so the test removes it itself.
  write_file(file("view-actions.json"), R"(["a"])",
             owner_only | fs::perms::group_read | fs::perms::others_read);
  HttpReply shared = service_.get("/api/view-actions");
  EXPECT_EQ(shared.status, 403);
  EXPECT_EQ(shared.body, refused);
  EXPECT_TRUE(fs::exists(file("view-actions.json")));
  fs::remove(file("view-actions.json"));

  write_file(file("private.json"), R"(["a"])", owner_only);
  // The target would be accepted under the right name, so it is the link itself that is refused.
  fs::create_symlink(file("private.json"), file("view-actions.json"));
  EXPECT_EQ(service_.get("/api/view-actions").status, 403);
  EXPECT_TRUE(fs::exists(file("private.json")));
  fs::remove(file("view-actions.json"));

  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(file("view-actions.json").c_str(), 0600), 0);
  EXPECT_EQ(service_.get("/api/view-actions").status, 403);  // answered, not blocked
  fs::remove(file("view-actions.json"));

  // Giving a file to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    write_file(file("view-actions.json"), R"(["a"])", owner_only);
    ASSERT_EQ(::chown(file("view-actions.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(service_.get("/api/view-actions").status, 403);
  }
}

// The application's service and one started from the command line on one state directory,
// 8 clients spread over both saving the interface state and the view snapshot: every save is
// answered 200, both files parse whenever they are read, and what is read back afterwards is
// one of the saved documents, never the default.
TEST(InterfaceStateShared, TwoServicesOnOneStateDirectoryKeepEveryDocumentWhole) {
  constexpr int CLIENTS = 8, SAVES = 120;
  Service first;
  ASSERT_TRUE(first.started());
  std::unique_ptr<Service> second = Service::beside(first);
  ASSERT_TRUE(second->started());
  const fs::path state = first.state_dir();

  // The reader and all clients report into one list, hence the mutex. The cap of 10 keeps a
  // failing run readable.
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  auto note = [&](const std::string& fault) {
    std::lock_guard hold(faults_mutex);
    if (faults.size() < 10) faults.push_back(fault);
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      for (const char* name : {"ui-state.json", "view-snapshot.json"}) {
        // Before the first save the file does not exist. It would read as an empty string, which
        // is not JSON and would be noted as a fault.
        if (!fs::exists(state / name)) continue;
        const std::string bytes = content(state / name);
        ++reads;
        if (!json::accept(bytes)) note(std::string(name) + " read as " + bytes.substr(0, 80));
      }
    }
  });

  std::vector<std::thread> clients;
  for (int number = 0; number < CLIENTS; ++number) {
    // Even numbers use the first service and odd ones the second, so each gets four clients.
    Service& service = number % 2 == 0 ? first : *second;
    // The number is captured by value because the loop variable changes while the threads run.
    clients.emplace_back([&, number] {
      for (int i = 0; i < SAVES; ++i) {
        // Documents of different lengths, so that two writes into one file would show.
        HttpReply reply;
        // Every fourth save is a snapshot, so each client sends 30 snapshots and 90 interface
        // states.
        if (i % 4 == 3) {
          json snapshot = {{"schema", "qel.view-snapshot.v1"},
                           {"client", number},
                           {"pad", std::string((i % 7) * 900, 'p')}};
          reply = service.post("/api/view-snapshot", snapshot.dump());
        } else {
          json typing = json::object();
          for (int t = 0; t < (number + i) % 6; ++t) typing["view-" + std::to_string(t)] = "app";
          // The values must stay valid, or the 400 would count as a fault: the width runs from 200
          // to 319, and the id is short and uses only letters, digits and a dash.
          json ui = {{"last_session", "c" + std::to_string(number) + "-" + std::to_string(i)},
                     {"activity_width", 200 + i},
                     {"typing", typing}};
          reply = service.post("/api/ui-state", ui.dump());
        }
        if (reply.status != 200) {
          note("save " + std::to_string(i) + ": " + std::to_string(reply.status) + " " +
               reply.body);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  // The reader stops only after the last client, so it covers all the writes. Once it is joined,
  // the list of faults can be read without the lock.
  done = true;
  reader.join();
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  // Without at least one read, the check for whole documents would have tested nothing.
  EXPECT_GT(reads, 0);

  for (Service* service : {&first, second.get()}) {
    // With false as the last argument, bad JSON gives a discarded value and no exception, and the
    // next assertion catches it.
    json read_back = json::parse(service->get("/api/ui-state").body, nullptr, false);
    ASSERT_TRUE(read_back.is_object());
    // The default has null here, so a string proves that a saved document was read.
    EXPECT_TRUE(read_back["last_session"].is_string()) << read_back;
  }
  EXPECT_EQ(json::parse(content(state / "view-snapshot.json"))["schema"], "qel.view-snapshot.v1");
  // Neither service may leave a hidden or temporary file in the shared directory after the
  // concurrent saves.
  for (const auto& entry : fs::directory_iterator(state)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name.front() != '.' && name.find(".tmp") == std::string::npos)
        << "left behind: " << name;
  }
}

}  // namespace
}  // namespace qel::desktop
