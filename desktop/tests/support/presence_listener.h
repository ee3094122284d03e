#pragma once
// Stand-ins for the outside listener on a presence socket: one that records every line it
// receives, and one that listens but never accepts. Optionally the listener runs as another
// user (root only), to show that nothing is written to it.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::desktop::presence_test {

class LineListener {
 public:
  explicit LineListener(const std::filesystem::path& path);
  ~LineListener();
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  std::vector<std::string> lines();
  // Waits up to 5 s for at least `count` lines.
  std::vector<std::string> wait_lines(std::size_t count);

 private:
  void serve();
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Listens with a backlog of one and never accepts: after a connection or two, connecting fails
// at once or waits for ever.
class StalledListener {
 public:
  explicit StalledListener(const std::filesystem::path& path);
  ~StalledListener();

 private:
  int listener_ = -1;
};

// A process of user 65534 that listens at `path` (its folder must be writable by that user) and
// writes every byte it receives to
// `record` (root only). Ended with the object.
class ForeignListener {
 public:
  ForeignListener(const std::filesystem::path& path, const std::filesystem::path& record);
  ~ForeignListener();
  bool ready() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qel::desktop::presence_test
