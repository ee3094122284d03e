// The real resource monitor under the real service: a session's usage summed from its
// snapshots, and the monitor's end with the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::sessions_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A process is gone when it does not exist or has exited (a zombie waiting for its reaper).
bool gone(pid_t pid) {
  // getline, unlike a stream buffer iterator, reports a process reaped mid-read (ESRCH) as a
  // failed read instead of throwing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ResourceMonitor, SumsASessionsProcessesAndEndsWithTheService) {
  testing::PrivateDir dir;
  // The session's shell starts two children: three processes in its tree.
  auto shell = dir.path() / "shell";
  testing::write_script(shell, "#!/bin/sh\nsleep 300 &\nsleep 300 &\nwait\n");
  ScopedEnv shell_env("SHELL", shell.string());
  ScopedEnv data_env("QEL_RESOURCE_DATA_DIR", (dir.path() / "history").string());
  auto monitor = std::filesystem::path(QEL_BIN_DIR) / "qel-terminal-resources";
  SessionService service({"--resource-binary", monitor.string()});
  ASSERT_TRUE(service.ready());
  std::string id = service.create_session();
  ASSERT_FALSE(id.empty());

  json usage;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    json list = body_of(service.get("/api/sessions"));
    for (const auto& entry : list["sessions"]) {
      if (entry["session"] == id) usage = entry["usage"];
    }
    if (usage["processes"] == 3) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(usage["state"], "sampled") << usage;
  EXPECT_EQ(usage["processes"], 3) << usage;
  EXPECT_GT(usage["resident"].get<std::uint64_t>(), 0u);

  json snapshot = body_of(service.get("/api/resources"));
  ASSERT_EQ(snapshot["schema"], 1) << snapshot.dump().substr(0, 200);
  EXPECT_EQ(usage["at"].is_number(), true);
  pid_t collector = snapshot["collector_pid"].get<pid_t>();
  ASSERT_FALSE(gone(collector));

  service.process().signal(SIGKILL);
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!gone(collector) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone(collector)) << "the monitor ends when its service does";
}

}  // namespace
}  // namespace qel::desktop::sessions_test
