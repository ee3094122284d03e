// Keepers killed outright (SIGKILL) under a running service with the real session host: the
// list leaves them out, operations fail at once with the generic failure, and a long poll that
// was waiting on one ends instead of waiting out its time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop/text/file_drop_base64.h"

#include "desktop/tests/support/process_ending.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kSessionHost = QEL_BIN_DIR "/qel-terminal";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class KilledKeepers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = files_.base_options();
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--session-binary") options[i + 1] = kSessionHost;
    }
    options.insert(options.end(), {"--listen", "127.0.0.1:0", "--disable-vault"});
    service_ = std::make_unique<ServiceProcess>(options);
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  void TearDown() override {
    for (const auto& id : ids_) {
      pid_t pid = keeper_pid(files_.state_dir, id);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  std::string new_session(const std::string& script) {
    std::string command = kSessionHost + " --state-dir " + files_.state_dir.string() +
                          " new -- /bin/sh -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) return "";
    ::pclose(pipe);
    ids_.push_back(std::string(line).substr(0, 32));
    return ids_.back();
  }

  Reply operation(const std::string& id, const std::string& body,
                  std::chrono::milliseconds timeout = 60s) {
    return exchange(service_->port(),
                    request_text(*service_, "POST", "/api/sessions/" + id,
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n",
                                 body),
                    timeout);
  }

  ServiceFiles files_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<std::string> ids_;
};

TEST_F(KilledKeepers, AreLeftOutAndFailAtOnceEvenMidPoll) {
  std::string alive = new_session("echo alive; exec sleep 600");
  std::string doomed = new_session("echo doomed; exec sleep 600");
  ASSERT_EQ(alive.size(), 32u);
  ASSERT_EQ(doomed.size(), 32u);
  Reply listed = exchange(service_->port(), request_text(*service_, "GET", "/api/sessions"));
  ASSERT_EQ(listed.status, 200);
  ASSERT_NE(listed.body.find(doomed), std::string::npos) << listed.body;

  // A long poll waits for output that never comes; its keeper is killed meanwhile. First read
  // up to the shell's line: `new` returns before the shell has printed it, and on a loaded
  // machine it could otherwise come during the long poll and answer it.
  std::string output;
  std::uint64_t next = 0;
  auto whole_line = [&] {
    return output.find("doomed\r\n") != std::string::npos ||
           output.find("doomed\n") != std::string::npos;
  };
  for (auto give_up = Clock::now() + 60s; !whole_line() && Clock::now() < give_up;) {
    Reply caught_up = operation(
        doomed, R"({"type":"read_frames","after":)" + std::to_string(next) + R"(,"wait_ms":500})");
    ASSERT_EQ(caught_up.status, 200) << caught_up.body;
    auto frames = nlohmann::json::parse(caught_up.body)["frames"];
    for (const auto& frame : frames) {
      output += decode_base64(frame["data_b64"].get<std::string>()).value_or("");
      next = frame["next"].get<std::uint64_t>();
    }
  }
  ASSERT_TRUE(whole_line()) << output;
  Reply caught_up = operation(doomed, R"({"type":"read_frames","after":)" + std::to_string(next) + "}");
  ASSERT_EQ(caught_up.status, 200) << caught_up.body;
  auto next_at = caught_up.body.rfind("\"next\":");
  ASSERT_NE(next_at, std::string::npos);
  std::string after = std::to_string(std::stoull(caught_up.body.substr(next_at + 7)));
  auto start = Clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return operation(doomed, R"({"type":"read_frames","after":)" + after + R"(,"wait_ms":20000})",
                     30s);
  });
  // Most likely the poll waits by now; one that starts later meets a dead keeper and fails
  // alike, so nothing below depends on this pause.
  std::this_thread::sleep_for(500ms);
  pid_t pid = keeper_pid(files_.state_dir, doomed);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Reply ended = waiting.get();
  double poll_ms = ms_since(start);
  EXPECT_EQ(ended.status, 400) << ended.body;
  // Well before the poll's own 20 s, with room for a busy machine.
  EXPECT_LT(poll_ms, 15'000) << "the long poll waited out its time on a dead keeper";

  start = Clock::now();
  Reply status = operation(doomed, R"({"type":"status"})");
  double status_ms = ms_since(start);
  EXPECT_EQ(status.status, 400) << status.body;
  start = Clock::now();
  listed = exchange(service_->port(), request_text(*service_, "GET", "/api/sessions"));
  double list_ms = ms_since(start);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(doomed), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(alive), std::string::npos) << listed.body;
  EXPECT_EQ(operation(alive, R"({"type":"status"})").status, 200);
  std::printf("[ figures ] killed keeper: long poll ended after %.0f ms, status failed in %.1f ms, "
              "list without it in %.1f ms\n",
              poll_ms, status_ms, list_ms);
}

}  // namespace
}  // namespace qel::desktop::testing
