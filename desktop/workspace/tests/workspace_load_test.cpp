// 16 clients make 200 mixed changes each to both stores at once through the real service:
// every accepted change counts exactly once, a conflict always shows the stored revision, the
// files parse at every moment and no temporary file is left. And two services on one state
// directory lose none of the changes they accepted, and one of them stopped while it holds a
// store keeps neither the other's requests nor its stop waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/files/tests/support/files_service.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using nlohmann::json;

constexpr int CLIENTS = 16;
constexpr int CHANGES = 200;

std::string hex(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

struct Tally {
  std::uint64_t layout_accepted = 0;
  std::uint64_t tab_changes = 0;
  std::vector<std::string> faults;
};

Tally client(Service& service, int number) {
  Tally tally;
  std::uint64_t seen = 0;  // the newest layout revision this client has seen
  bool tab_open = false;
  auto note = [&](const std::string& what) {
    if (tally.faults.size() < 5) tally.faults.push_back(what);
  };
  for (int i = 0; i < CHANGES; ++i) {
    int kind = (number + i) % 4;
    if (kind == 3) {
      std::string action = tab_open ? "close" : "open";
      auto reply = service.post("/api/workspace-tabs",
                                json{{"action", action}, {"device", "local"}, {"id", hex(number)}}.dump());
      if (reply.status != 200) {
        note("tabs " + std::to_string(reply.status) + " " + reply.body);
        continue;
      }
      tab_open = !tab_open;
      ++tally.tab_changes;
      continue;
    }
    std::string body;
    std::string tile = "c" + std::to_string(number) + "-" + std::to_string(i % 3);
    if (kind == 0) {
      body = json{{"action", "put_tile"},
                  {"tile", {{"id", tile}, {"type", "terminal"}, {"scope", {{"kind", "global"}}}}}}
                 .dump();
    } else if (kind == 1) {
      body = json{{"action", "remove_tile"}, {"id", tile}}.dump();
    } else {
      body = json{{"action", "put_layout"},
                  {"device", "device-" + std::to_string(number)},
                  {"layout", {{"step", i}}},
                  {"expected_revision", seen}}
                 .dump();
    }
    auto reply = service.post("/api/workspace-layout", body);
    json document = json::parse(reply.body, nullptr, false);
    if ((reply.status != 200 && reply.status != 409) || !document.is_object()) {
      note("layout " + std::to_string(reply.status) + " " + reply.body);
      continue;
    }
    std::uint64_t revision = document["revision"];
    if (revision < seen) note("revision went back from " + std::to_string(seen));
    if (reply.status == 409 && revision == seen) note("409 naming the expected revision");
    seen = revision;
    if (reply.status == 200) ++tally.layout_accepted;
  }
  return tally;
}

TEST(WorkspaceLoad, SixteenClientsOfBothStores) {
  Service service;
  ASSERT_TRUE(service.started());
  const fs::path state = service.state_dir();

  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0}, reads{0};
  std::thread watcher([&] {
    while (!done) {
      for (const char* name : {"workspace-layout.json", "workspace-tabs.json"}) {
        if (!fs::exists(state / name)) continue;
        std::string bytes = testing::read_file(state / name);
        if (!json::accept(bytes)) ++unreadable;
        ++reads;
      }
    }
  });

  std::vector<Tally> tallies(CLIENTS);
  std::vector<std::thread> clients;
  for (int number = 0; number < CLIENTS; ++number) {
    clients.emplace_back([&, number] { tallies[number] = client(service, number); });
  }
  for (auto& thread : clients) thread.join();
  done = true;
  watcher.join();

  std::uint64_t layout_accepted = 0, tab_changes = 0;
  for (const Tally& tally : tallies) {
    for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
    layout_accepted += tally.layout_accepted;
    tab_changes += tally.tab_changes;
  }
  json layout = json::parse(service.get("/api/workspace-layout").body);
  json tabs = json::parse(service.get("/api/workspace-tabs").body);
  EXPECT_EQ(layout["revision"], layout_accepted);
  EXPECT_EQ(tabs["revision"], tab_changes);
  EXPECT_EQ(unreadable, 0);
  EXPECT_GT(reads, 0);
  for (auto& entry : fs::directory_iterator(state)) {
    std::string name = entry.path().filename();
    EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos) << name;
    EXPECT_EQ(name.find(".json."), std::string::npos) << name;
  }
}

// The application's service and one started from the command line on the same state
// directory, 8 clients spread over both: every change answered 200 is in the files afterwards
// and counted once in their revisions.
TEST(WorkspaceLoad, TwoServicesOnOneStateDirectoryKeepEveryAcceptedChange) {
  constexpr int SHARED_CLIENTS = 8, TILES = 8, TABS = 16;  // fills both stores exactly
  Service first;
  ASSERT_TRUE(first.started());
  std::unique_ptr<Service> second = Service::beside(first);
  ASSERT_TRUE(second->started());
  const fs::path state = first.state_dir();

  std::mutex accepted_mutex;
  std::set<std::string> tiles, tabs;
  std::vector<std::string> refusals;
  auto count = [&](std::set<std::string>& accepted, const std::string& name,
                   const testing::Reply& reply) {
    std::lock_guard hold(accepted_mutex);
    if (reply.status == 200) {
      accepted.insert(name);
    } else {
      refusals.push_back(name + ": " + std::to_string(reply.status) + " " + reply.body);
    }
  };
  std::vector<std::thread> clients;
  for (int number = 0; number < SHARED_CLIENTS; ++number) {
    Service& service = number % 2 == 0 ? first : *second;
    clients.emplace_back([&, number] {
      for (int i = 0; i < TABS; ++i) {
        const std::string id = hex(number * TABS + i);
        count(tabs, id,
              service.post("/api/workspace-tabs",
                           json{{"action", "open"}, {"device", "local"}, {"id", id}}.dump()));
        if (i >= TILES) continue;
        const std::string tile = "t" + std::to_string(number) + "-" + std::to_string(i);
        json put = {
            {"action", "put_tile"},
            {"tile", {{"id", tile}, {"type", "terminal"}, {"scope", {{"kind", "global"}}}}}};
        count(tiles, tile, service.post("/api/workspace-layout", put.dump()));
      }
    });
  }
  for (auto& thread : clients) thread.join();
  for (const std::string& refusal : refusals) ADD_FAILURE() << refusal;

  json layout = json::parse(testing::read_file(state / "workspace-layout.json"));
  std::set<std::string> stored_tiles;
  for (const json& tile : layout["tiles"]) stored_tiles.insert(tile["id"].get<std::string>());
  EXPECT_EQ(stored_tiles, tiles);
  EXPECT_EQ(layout["revision"], tiles.size());

  json tab_list = json::parse(testing::read_file(state / "workspace-tabs.json"));
  std::set<std::string> stored_tabs;
  for (const json& tab : tab_list["tabs"]) stored_tabs.insert(tab["id"].get<std::string>());
  EXPECT_EQ(stored_tabs, tabs);
  EXPECT_EQ(tab_list["revision"], tabs.size());

  for (const char* name : {"workspace-layout.lock", "workspace-tabs.lock"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((state / name).c_str(), &status), 0) << name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
}

// The process's state letter from /proc ('T' when stopped), or 0.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 ? 0 : line[close + 2];
}

bool wait_for_state(pid_t pid, bool stopped) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if ((state_of(pid) == 'T') == stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Whether some other open file holds the lock file's lock now.
bool lock_held(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A second service on the state directory stopped (SIGSTOP, as a debugger stops it) while it
// holds the tabs store: the first answers that store's requests 503 within seconds instead of
// holding a thread each for ever, serves everything else, and still ends at once on SIGTERM.
TEST(WorkspaceLoad, AServiceStoppedHoldingAStoreKeepsNoRequestOrStopWaiting) {
  Service first;
  ASSERT_TRUE(first.started());
  std::unique_ptr<Service> second = Service::beside(first);
  ASSERT_TRUE(second->started());
  const pid_t stopped = second->pid();
  const fs::path lock = first.state_dir() / "workspace-tabs.lock";

  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int number = 0; number < 3; ++number) {
    load.emplace_back([&, number] {
      for (int i = 0; busy; ++i) {
        const char* action = i % 2 == 0 ? "open" : "close";
        second->post("/api/workspace-tabs",
                     json{{"action", action}, {"device", "local"}, {"id", hex(number)}}.dump());
      }
    });
  }
  // Lets the second service go on and ends its load, also when an assertion ends the test.
  auto resume = [&] {
    ::kill(stopped, SIGCONT);
    busy = false;
    for (auto& thread : load) thread.join();
    load.clear();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } resume_at_end{resume};
  // Stopped at some moment of its work, until that moment falls inside a hold.
  bool holding = false;
  for (int attempt = 0; attempt < 1000 && !holding; ++attempt) {
    ::kill(stopped, SIGSTOP);
    ASSERT_TRUE(wait_for_state(stopped, true));
    holding = lock_held(lock);
    if (holding) break;
    ::kill(stopped, SIGCONT);
    ASSERT_TRUE(wait_for_state(stopped, false));
  }
  ASSERT_TRUE(holding) << "the second service was never stopped inside a hold";

  const std::string refusal = "Workspace state is in use by another QEL process; try again shortly";
  std::vector<testing::Reply> replies(4);
  std::vector<std::thread> requests;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    requests.emplace_back([&, i] {
      replies[i] = i % 2 == 0 ? first.get("/api/workspace-tabs")
                              : first.post("/api/workspace-tabs",
                                           json{{"action", "open"},
                                                {"device", "local"},
                                                {"id", hex(100 + static_cast<int>(i))}}
                                               .dump());
    });
  }
  for (auto& thread : requests) thread.join();
  const auto waited = std::chrono::steady_clock::now() - began;
  for (const testing::Reply& reply : replies) {
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body, refusal);
  }
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(first.get("/api/workspace-layout").status, 200);  // another store is not held

  // A stop while a store request waits ends the service all the same.
  std::thread waiting([&] { first.get("/api/workspace-tabs"); });
  first.process().signal(SIGTERM);
  EXPECT_EQ(first.process().wait_exit(std::chrono::seconds(30)), 0) << first.process().err();
  waiting.join();

  resume();
  second->process().signal(SIGTERM);
  EXPECT_EQ(second->process().wait_exit(std::chrono::seconds(30)), 0) << second->process().err();
}

}  // namespace
}  // namespace qel::desktop
