/*
 * Reads single figures of a process from /proc, polls a condition, and keeps a running maximum on
 * a thread of its own. Each reader opens /proc afresh, so a process whose entry is missing gives
 * the fallback value instead of an error. MostWatch calls its figure from its thread until stop()
 * clears the flag and joins.
 */
#include "desktop/tests/support/process_status.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qel::desktop::testing {

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks and stops before the unit: "VmRSS:    5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ignored;
  auto entries =
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

bool poll_until(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

MostWatch::MostWatch(std::function<std::size_t()> figure)
    : thread_([this, figure = std::move(figure)] {
        while (watching_) {
          // Only this thread writes most_, so the separate load and store lose no update.
          most_ = std::max(most_.load(), figure());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

MostWatch::~MostWatch() { stop(); }

std::size_t MostWatch::stop() {
  watching_ = false;
  // A second stop(), such as the destructor's, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  return most_;
}

}  // namespace qel::desktop::testing
