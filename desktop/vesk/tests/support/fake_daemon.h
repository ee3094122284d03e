#pragma once
// A stand-in for the Vesk daemon or the gated broker: a loopback HTTP/1.1 server on an
// ephemeral port that reads one request per connection (head and Content-Length body), records
// it, answers by its mode and closes.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::desktop::vesk_test {

class FakeDaemon {
 public:
  enum class Mode {
    answer,          // "HTTP/1.1 <status> X" with the JSON body
    close_silently,  // closes without a byte
    no_blank_line,   // a head that never ends
    bad_status,      // "HTTP/1.1 abc OK" with the JSON body
    huge,            // status 200 and a body over 4 MiB
    silent,          // reads the request and never answers
  };
  explicit FakeDaemon(Mode mode = Mode::answer, int status = 200,
                      std::string body = R"({"ok":true,"status":"done"})");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whole requests received so far, and how many connections were accepted.
  std::vector<std::string> requests();
  int connections() const { return connections_; }

 private:
  void serve();
  void answer(int connection);

  Mode mode_;
  int status_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A daemon of user 65534 on a loopback port (root only): accepts, records nothing, answers 200.
class ForeignDaemon {
 public:
  ForeignDaemon();
  ~ForeignDaemon();
  bool ready() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qel::desktop::vesk_test
