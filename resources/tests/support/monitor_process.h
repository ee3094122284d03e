#pragma once
// The real qel-terminal-resources for black-box tests: started with any arguments and
// environment, its lines read back with the time each arrived, its exit awaited; killed when
// the test ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::resources::testing {

std::filesystem::path monitor_binary();

struct MonitorLine {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class MonitorProcess {
 public:
  // `environment` entries are added to (or replace) the test's own; `launcher` words come
  // before the program's path.
  MonitorProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& launcher = {});
  ~MonitorProcess();
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  // The next line, or none when the output ended or the time is up.
  std::optional<MonitorLine> next_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything up to the end of the output (bounded by the time).
  std::string rest(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void close_output();
  // The exit status, -1 after a signal or at the time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string err();

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace qel::resources::testing
