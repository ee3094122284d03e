// The network guard against real sockets: sentinel servers on this computer that every refused
// request must leave untouched, and a fixture server that allowed requests reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/browser/network_guard.h"

namespace qel::app::browser {
namespace {

using boost::asio::ip::make_address;

// A server on a loopback address that counts its connections, keeps what it read and answers
// every request with "ok".
class Sentinel {
 public:
  explicit Sentinel(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Sentinel() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t count = ::read(client, buffer, sizeof buffer);
        if (count <= 0) break;
        head.append(buffer, count);
      }
      {
        std::lock_guard lock(mutex_);
        received_ += head;
      }
      constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Sends `request` to the guard and reads its answer to the end; `more` is sent once the
// answer's head has arrived (inside a tunnel), marked by "|" in the returned text.
std::string ask_guard(const NetworkGuard& guard, const std::string& request, std::string more = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(guard.port());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // A lookup through the system's resolver may wait on a slow name server.
    if (::poll(&pfd, 1, 30000) <= 0) break;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    answer.append(buffer, count);
    if (!more.empty() && answer.find("\r\n\r\n") != std::string::npos) {
      ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      answer += "|";
      more.clear();
    }
  }
  ::close(fd);
  return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(AppBrowserNetworkGuard, ListensOnLoopbackWithAnEphemeralPort) {
  auto guard = NetworkGuard::start();
  ASSERT_TRUE(guard) << guard.message();
  EXPECT_NE((*guard)->port(), 0);
  EXPECT_EQ((*guard)->proxy_uri(), "http://127.0.0.1:" + std::to_string((*guard)->port()));
}

// Nothing a page names reaches a server on this computer, whether by a local name, a literal
// address in any form, or a public-looking name that resolves to a local address.
TEST(AppBrowserNetworkGuard, RefusesEveryLocalDestinationWithoutTouchingIt) {
  Sentinel v4(AF_INET), v6(AF_INET6);
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["loopback.example"] = {make_address("127.0.0.1")};
  (*options.hosts)["mixed.example"] = {make_address("127.0.0.1"), make_address("10.0.0.1")};
  (*options.hosts)["v6.example"] = {make_address("::1")};
  (*options.hosts)["mapped.example"] = {make_address("::ffff:127.0.0.1")};
  (*options.hosts)["nat64.example"] = {make_address("64:ff9b::7f00:1")};
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();

  for (const std::string& port : {std::to_string(v4.port()), std::to_string(v6.port())}) {
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "x.local", "intranet", "10.0.0.1",
                                   "2130706433", "0x7f.1", "a.localhost", "loopback.example",
                                   "mixed.example", "v6.example", "mapped.example", "nat64.example",
                                   "unknown.example"}) {
      const std::string target = host + ":" + port;
      EXPECT_EQ(status_line(ask_guard(**guard, "GET http://" + target + "/api/ HTTP/1.1\r\nHost: " + target +
                                                   "\r\n\r\n")),
                "HTTP/1.1 403 Forbidden")
          << target;
      EXPECT_EQ(status_line(ask_guard(**guard, "CONNECT " + target + " HTTP/1.1\r\n\r\n")),
                "HTTP/1.1 403 Forbidden")
          << target;
    }
  }
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

// The system's resolver: a name with no address is refused, localhost never looked up.
TEST(AppBrowserNetworkGuard, SystemResolverRefusesNamesWithoutPublicAddresses) {
  Sentinel v4(AF_INET);
  auto guard = NetworkGuard::start();
  ASSERT_TRUE(guard) << guard.message();
  const std::string port = std::to_string(v4.port());
  for (const std::string host : {"localhost", "nothing.invalid"})
    EXPECT_EQ(status_line(ask_guard(**guard, "GET http://" + host + ":" + port + "/ HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 403 Forbidden")
        << host;
  EXPECT_EQ(v4.connections(), 0);
}

TEST(AppBrowserNetworkGuard, PassesAllowedRequestsInOriginFormAndTunnels) {
  Sentinel fixture(AF_INET);
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["fixture.example"] = {make_address("10.0.0.1"), make_address("93.184.216.34")};
  options.upstream = boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), fixture.port());
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();

  const std::string answer = ask_guard(**guard,
                                      "GET http://fixture.example/page?x=1 HTTP/1.1\r\nHost: fixture.example\r\n"
                                      "Proxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
  EXPECT_EQ(fixture.received(), "GET /page?x=1 HTTP/1.1\r\nHost: fixture.example\r\nConnection: close\r\n\r\n");

  const std::string tunnelled = ask_guard(**guard, "CONNECT fixture.example:443 HTTP/1.1\r\n\r\n",
                                         "GET /inside HTTP/1.1\r\nHost: fixture.example\r\n\r\n");
  EXPECT_EQ(status_line(tunnelled), "HTTP/1.1 200 Connection established");
  EXPECT_NE(tunnelled.find("|HTTP/1.1 200 OK"), std::string::npos) << tunnelled;
  EXPECT_NE(fixture.received().find("GET /inside HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(fixture.connections(), 2);
}

TEST(AppBrowserNetworkGuard, AnswersMalformedRequestsAndUnreachableServers) {
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["fixture.example"] = {make_address("93.184.216.34")};
  {
    // A port with nothing listening.
    Sentinel closed(AF_INET);
    options.upstream = boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), closed.port());
  }
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();
  EXPECT_EQ(status_line(ask_guard(**guard, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(ask_guard(**guard, "GET http://fixture.example/ HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 502 Bad Gateway");
}

}  // namespace
}  // namespace qel::app::browser
