// Keepers' status asks for the session list: many sessions are asked by a bounded number of
// threads, not one thread each.
#include "desktop/sessions/keeper_statuses.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/support/service_process.h"
#include "protocol/frame.h"

namespace qel::desktop {
namespace {

using namespace std::chrono_literals;

// Reads the count from the kernel's line, such as "Threads:" followed by a tab and 5: the text
// from index 8 on starts with the tab, which stoul skips. Without such a line the result is 0.
std::size_t threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Keepers of `count` sessions, on one thread: their connections are taken and held unanswered
// until release(), then each is answered with its session's status.
class HeldKeepers {
 public:
  // Binds and listens on every socket before the thread starts, so an ask can connect as soon as
  // the constructor returns.
  HeldKeepers(const std::filesystem::path& dir, int count) {
    for (int i = 0; i < count; ++i) {
      char id[33];
      // Zero-padded hex gives distinct ids of 32 digits: i = 0 ends in 5e55, i = 1 in 5e56. The
      // 33rd char holds the terminating null.
      std::snprintf(id, sizeof id, "%032x", 0x5e55 + i);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      (dir / (std::string(id) + ".sock"))
          .string()
          .copy(address.sun_path, sizeof address.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 16) != 0) {
        ADD_FAILURE() << "no keeper socket";
      }
      listeners_.push_back({fd, id});
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come before the closes: serve() uses both vectors without a lock, so they may be
  // touched here only once its thread has ended.
  ~HeldKeepers() {
    running_ = false;
    thread_.join();
    for (auto& [fd, id] : listeners_) ::close(fd);
    for (auto& [fd, id] : held_) ::close(fd);
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> all;
    for (const auto& [fd, id] : listeners_) all.push_back(id);
    return all;
  }
  // serve() sees the flag on its next round; an idle round lasts about 10 ms, the poll's timeout.
  void release() { released_ = true; }

 private:
  struct Socket {
    int fd;
    std::string id;
  };

  // Each round accepts at most one connection per listener, then either keeps what it holds or,
  // once released, answers all of it.
  void serve() {
    while (running_) {
      std::vector<pollfd> entries;
      for (const auto& [fd, id] : listeners_) entries.push_back({fd, POLLIN, 0});
      ::poll(entries.data(), entries.size(), 10);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].revents & POLLIN)) continue;
        const int taken = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) held_.push_back({taken, listeners_[i].id});
      }
      if (!released_) continue;
      for (auto& [fd, id] : held_) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The request is read only after the release, so until then the asking side has a
        // connection but no reply.
        if (protocol::read_message<protocol::Request>(fd, deadline)) {
          (void)protocol::write_message(
              fd, protocol::Response{protocol::response::Status{1, id, 4242, false}}, deadline);
        }
        ::close(fd);
      }
      // These descriptors are closed by now; leaving them listed would make the next round and the
      // destructor use them again.
      held_.clear();
    }
  }

  std::vector<Socket> listeners_;
  std::vector<Socket> held_;
  std::atomic<bool> running_{true}, released_{false};
  std::thread thread_;
};

TEST(KeeperStatuses, ManySessionsAreAskedByTheBoundedThreadsAlone) {
  testing::PrivateDir dir;
  HeldKeepers keepers(dir.path(), 64);
  const auto ids = keepers.ids();
  // With no more sessions than threads allowed, one thread per ask would also stay within the
  // bound and the check below would prove nothing.
  ASSERT_LT(status_ask_threads(), ids.size());
  // Counted after the keepers were built, so their own serving thread belongs to the baseline.
  const std::size_t before = threads_of_this_process();
  std::vector<StatusAsk> asks;
  for (const auto& id : ids) asks.push_back(ask_status(dir.path(), id));
  // Every keeper holds its ask: a thread per ask would all be there now.
  EXPECT_LE(threads_of_this_process(), before + status_ask_threads());
  // Must come before the first wait(), since no ask is answered while the keepers hold it.
  keepers.release();
  for (std::size_t i = 0; i < asks.size(); ++i) {
    auto answer = asks[i].wait();
    ASSERT_TRUE(answer) << answer.message();
    auto* status = std::get_if<protocol::response::Status>(&*answer);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->session, ids[i]);
  }
}

}  // namespace
}  // namespace qel::desktop
