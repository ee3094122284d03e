#pragma once
// The real qel-terminal-desktop for black-box tests: started with any command line, its
// address line and standard error read back, its exit awaited; killed when the test ends.
// Plus raw HTTP/1.1 connections to it, for requests that misbehave on purpose.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::desktop::testing {

using namespace std::chrono_literals;

// A private (0700) directory under /tmp, removed with its content.
class PrivateDir {
 public:
  PrivateDir();
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0600);
// An executable script (mode 0700).
void write_script(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
std::filesystem::path service_binary();
// Whether a program's standard error holds a sanitizer's report (an error, a leak, undefined
// behaviour).
bool has_sanitizer_report(const std::string& err);

// What a started service needs at least: an assets folder with index.html, a session host
// stand-in whose `list` succeeds, and a private state directory.
struct ServiceFiles {
  ServiceFiles();
  PrivateDir root;
  std::filesystem::path assets, session_binary, state_dir;
  // --assets, --session-binary, --state-dir
  std::vector<std::string> base_options() const;
};

class ServiceProcess {
 public:
  // `launcher`, when not empty, runs the program: its words come before the program's path.
  explicit ServiceProcess(const std::vector<std::string>& options,
                          const std::vector<std::string>& launcher = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits for the first line on stdout and takes the port and capability from it.
  bool wait_ready(std::chrono::milliseconds timeout = 60s);
  // Waits for the process to end: its exit status (-1 at the time-out or after a signal).
  int wait_exit(std::chrono::milliseconds timeout = 60s);
  void signal(int number);

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& capability() const { return capability_; }
  const std::string& url() const { return url_; }
  std::string host() const { return url_.substr(7); }
  // Everything read so far (wait_ready / wait_exit read).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  int port_ = 0;
  std::string capability_, url_;
  std::optional<int> exit_status_;
};

struct Reply {
  int status = 0;                                   // 0: no reply
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

class Connection {
 public:
  explicit Connection(int port);
  // Takes over a socket already connected to the service (-1: none), and closes it in the end.
  struct Connected {
    int fd;
  };
  explicit Connection(Connected connected) : fd_(connected.fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes);
  // Shuts down the sending side only, as a client may once its request is out.
  bool shutdown_sending();
  // One reply (its body by Content-Length; none for HEAD); status 0 when none came in time.
  Reply read_reply(std::chrono::milliseconds timeout = 60s, bool head_request = false);
  // Exactly `count` bytes, or fewer when the time is up or the connection ends.
  std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout);
  // True when the server closes the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = 60s);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
Reply exchange(int port, const std::string& raw_request, std::chrono::milliseconds timeout = 60s);

// A request with the service's own Host and bearer and the given extra header lines
// ("Name: value\r\n" each).
std::string request_text(const ServiceProcess& service, const std::string& method,
                         const std::string& target, const std::string& extra_headers = "",
                         const std::string& body = "");

}  // namespace qel::desktop::testing
