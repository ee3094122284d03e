// Arbitrary bytes as what a client sends on one connection to the service: the real server
// (request heads, boundary, router, body limits and readers, handlers, WebSocket upgrades) in
// this process on a loopback port, with a private state directory and a session host that
// always fails. The client sends the bytes, ends its sending side and reads until the server
// closes: a crash, a sanitizer report or a connection the server keeps open for 20 s after the
// client's end is a finding, and so is memory that nothing reaches once the server is done with
// the connection: the harness asks LeakSanitizer after every input, as the server's threads
// and stores hold memory across inputs that libFuzzer's own check takes for leaks until it
// gives up on checking. The server closes a connection before it is done with it (a WebSocket
// handler runs on, a handler's thread still frees its request), so the check waits until every
// other thread of the process waits too: one stopped for the check while it runs may hold a
// block it is building only where the check does not look, and have it reported. "@H" in the
// input stands for the service's own host ("127.0.0.1:<port>") and "@C" for its capability, so
// the seeds reach behind the boundary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/app.h"
#include "desktop/http/server.h"
#include "desktop/route_table.h"

namespace {

using namespace qel::desktop;
using Clock = std::chrono::steady_clock;

// Well under the service's 30 s limits on a request head and a closing handshake, and well over
// what a busy machine needs for a close at once.
constexpr auto kConnectionDeadline = std::chrono::seconds(20);
const std::string kCapability(64, 'c');

struct Service {
  int port = 0;
  std::string host;
};

Service start_service() {
  std::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/qel-fuzz-http-XXXXXX";
  static std::filesystem::path root = ::mkdtemp(pattern);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  std::filesystem::create_directories(root / "assets" / "js");
  std::filesystem::create_directories(root / "state");
  std::filesystem::permissions(root / "state", std::filesystem::perms::owner_all);
  std::ofstream(root / "assets" / "index.html") << "<!doctype html><title>t</title>";
  std::ofstream(root / "assets" / "js" / "app.js") << "export {};";

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  Service service;
  service.port = ntohs(address.sin_port);
  service.host = "127.0.0.1:" + std::to_string(service.port);

  // Lives as long as the process, as in the service itself.
  auto* app = new App();
  app->name = "fuzz";
  app->kind = "laptop";
  app->capability = kCapability;
  app->url = "http://" + service.host;
  app->state_dir = root / "state";
  app->lasting_dir = app->state_dir;
  app->session_binary = "/bin/false";
  auto* server = new Server(*app, app->url, app->capability, route_table(), root / "assets");
  if (!server->listen_on(listener)) std::abort();
  std::thread([server] { (void)server->run(); }).detach();
  return service;
}

std::string expand(std::string_view input, const Service& service) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '@' && i + 1 < input.size() && (input[i + 1] == 'H' || input[i + 1] == 'C')) {
      out += input[i + 1] == 'H' ? service.host : kCapability;
      ++i;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// Sends everything (reading replies meanwhile, so a server that answers early and stops
// reading cannot stall the client), ends the sending side, reads to the end of the stream.
void converse(const Service& service, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(service.port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    std::perror("connect");
    std::abort();
  }
  auto deadline = Clock::now() + kConnectionDeadline;
  std::size_t sent = 0;
  bool write_open = true;
  char sink[65536];
  for (;;) {
    if (write_open && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server kept the connection open past %llds\n",
                   static_cast<long long>(kConnectionDeadline.count()));
      std::abort();
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    ::poll(&watch, 1, static_cast<int>(left.count()));
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(fd, sink, sizeof sink, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (write_open && (watch.revents & POLLOUT)) {
      ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) write_open = false;
    }
  }
  ::close(fd);
}

// Whether every thread of the process but the caller waits in the kernel (none runs or is about
// to): what the last input set going has been done.
bool others_wait() {
  const pid_t self = ::gettid();
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = task.path().filename().string();
    pid_t tid = 0;
    std::from_chars(name.data(), name.data() + name.size(), tid);
    if (tid == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const auto state = line.rfind(") ");
    if (state != std::string::npos && state + 2 < line.size() && line[state + 2] == 'R') {
      return false;
    }
  }
  return true;
}

// Waits until the server is done with what the connection set going: every other thread waits
// twice in a row, looked at a moment apart. A server that keeps running past the deadline is
// checked as it is.
void wait_for_the_server() {
  const auto deadline = Clock::now() + kConnectionDeadline;
  int quiet = 0;
  while (quiet < 2 && Clock::now() < deadline) {
    quiet = others_wait() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Service service = start_service();
  converse(service, expand({reinterpret_cast<const char*>(data), size}, service));
  wait_for_the_server();
  // What the server still uses is reachable from its threads and its stores; the rest leaked.
  if (__lsan_do_recoverable_leak_check() != 0) std::abort();
  return 0;
}
