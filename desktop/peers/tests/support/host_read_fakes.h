#pragma once
// A stand-in for the host daemon or a paired device: a listener (Unix or loopback TCP) that
// reads each request head, records it, writes one raw reply and closes the connection.

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::desktop::host_read_test {

class FakePeer {
 public:
  // Listens on a Unix socket at `path`.
  FakePeer(const std::filesystem::path& path, std::string reply);
  // Listens on 127.0.0.1 (or ::1 with AF_INET6) at an ephemeral port.
  explicit FakePeer(std::string reply, int family = AF_INET);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  // The raw requests received so far (head and whatever body arrived with it).
  std::vector<std::string> requests();

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A peer that takes connections into its backlog and never reads or answers: every read of a
// caller runs into its time-out.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
int unused_port();

}  // namespace qel::desktop::host_read_test
