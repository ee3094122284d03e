// The network guard against real sockets: sentinel servers on this computer that every refused
// request must leave untouched, and a fixture server that allowed requests reach.
#include "app/browser/network_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/browser/kernel_route.h"

namespace qel::app::browser {
namespace {

using boost::asio::ip::make_address;

enum class Listen { loopback, every_interface };

// A server on a loopback address (or on every interface, IPv6 and IPv4 alike) that counts its
// connections, keeps what it read and answers every request with "ok".
class Sentinel {
 public:
  explicit Sentinel(int family, Listen on = Listen::loopback) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    const bool loopback = on == Listen::loopback;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      length = sizeof *address;
      const int v6_only = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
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

int connect_to_guard(const NetworkGuard& guard) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(guard.port());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Sends `request` to the guard and reads its answer to the end; `more` is sent once the
// answer's head has arrived (inside a tunnel), marked by "|" in the returned text.
std::string ask_guard(const NetworkGuard& guard, const std::string& request, std::string more = {}) {
  const int fd = connect_to_guard(guard);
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
  (*options.hosts)["compatible.example"] = {make_address("::127.0.0.1")};
  (*options.hosts)["local-nat64.example"] = {make_address("64:ff9b:1::7f00:1")};
  (*options.hosts)["6to4.example"] = {make_address("2002:7f00:1::1")};
  (*options.hosts)["site-local.example"] = {make_address("fec0::1")};
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();

  for (const std::string& port : {std::to_string(v4.port()), std::to_string(v6.port())}) {
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "x.local", "intranet", "10.0.0.1",
                                   "2130706433", "0x7f.1", "a.localhost", "loopback.example",
                                   "mixed.example", "v6.example", "mapped.example", "nat64.example",
                                   "compatible.example", "local-nat64.example", "6to4.example",
                                   "site-local.example", "127.0.0%2e1", "unknown.example"}) {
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

// A network of the test's own (a network namespace, which needs root), held by a descriptor:
// this computer, or another computer on a link to it. Work runs in it on a thread of its own,
// and what that thread makes (the guard, listening sockets) stays in it.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) {
        error_ = std::strerror(errno);
        return;
      }
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      // IPv6 addresses are usable at once, without waiting out duplicate address detection.
      for (const char* setting : {"all", "default"}) {
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + setting + "/accept_dad") << "0\n";
      }
    }).join();
    if (fd_ >= 0) shell("ip link set lo up");
  }
  ~PrivateNetwork() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why there is no network of the test's own; empty when there is.
  const std::string& error() const { return error_; }
  void run(const std::function<void()>& work) const {
    std::thread([&] {
      ASSERT_EQ(::setns(fd_, CLONE_NEWNET), 0) << std::strerror(errno);
      work();
    }).join();
  }
  void shell(const std::string& command) const {
    run([&] { ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command; });
  }
  // The network as `ip` takes it after "netns".
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

 private:
  int fd_ = -1;
  std::string error_;
};

// A server on every address of `network`, IPv4 and IPv6 alike.
std::unique_ptr<Sentinel> serve_in(const PrivateNetwork& network) {
  std::unique_ptr<Sentinel> server;
  network.run([&] { server = std::make_unique<Sentinel>(AF_INET6, Listen::every_interface); });
  return server;
}

std::unique_ptr<NetworkGuard> start_guard_in(const PrivateNetwork& network,
                                             const NetworkGuardOptions& options) {
  std::unique_ptr<NetworkGuard> guard;
  network.run([&] {
    auto started = NetworkGuard::start(options);
    ASSERT_TRUE(started) << started.message();
    guard = std::move(*started);
  });
  return guard;
}

// The guard's refusal, as the browser gets it for a page, a WebSocket and a tunnel (which would
// carry a request).
void expect_refused_everywhere(const PrivateNetwork& network, const NetworkGuard& guard,
                               const std::string& target) {
  network.run([&] {
    for (const auto& [request, inside] : std::initializer_list<std::pair<std::string, std::string>>{
             {"GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n", ""},
             {"GET http://" + target + "/socket HTTP/1.1\r\nHost: " + target +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
              ""},
             {"CONNECT " + target + " HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}}) {
      const std::string answer = ask_guard(guard, request, inside);
      EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
                "HTTP/1.1 403 Forbidden\r\nX-QEL-Guard: refused\r\nContent-Type: text/plain\r\n"
                "Content-Length: 45\r\nConnection: close\r\n\r\n")
          << request;
    }
  });
}

// The addresses this computer's interfaces get while the guard runs, public-looking as on a
// machine with a public address, and a server listening on all of them: a name that resolves
// to any of them, in any form, is refused without reaching it. An address that left again is
// no longer this computer's.
TEST(AppBrowserNetworkGuard, RefusesThisComputersOwnAddresses) {
  PrivateNetwork computer;
  if (!computer.error().empty())
    GTEST_SKIP() << "no network of the test's own: " << computer.error();
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["own.example"] = {make_address("203.0.113.7")};
  (*options.hosts)["own6.example"] = {make_address("2001:db8::7")};
  (*options.hosts)["mapped.example"] = {make_address("::ffff:203.0.113.7")};
  (*options.hosts)["nat64.example"] = {make_address("64:ff9b::203.0.113.7")};
  (*options.hosts)["both.example"] = {make_address("2001:db8::7"), make_address("203.0.113.7")};
  const auto guard = start_guard_in(computer, options);
  ASSERT_TRUE(guard);
  const auto server = serve_in(computer);
  for (const std::string step :
       {"ip link add qel-own type veth peer name qel-peer", "ip link set qel-own up",
        "ip link set qel-peer up", "ip addr add 203.0.113.7/24 dev qel-own",
        "ip addr add 2001:db8::7/64 dev qel-own nodad"})
    computer.shell(step);

  const std::string port = std::to_string(server->port());
  for (const auto& [host, addresses] : *options.hosts)
    expect_refused_everywhere(computer, *guard, host + ":" + port);
  EXPECT_EQ(server->connections(), 0);

  computer.shell("ip addr del 203.0.113.7/24 dev qel-own");
  computer.run([&] {
    EXPECT_EQ(
        status_line(ask_guard(*guard, "GET http://own.example:" + port + "/ HTTP/1.1\r\n\r\n")),
        "HTTP/1.1 502 Bad Gateway");
  });
}

// Public-looking names that the kernel would deliver on this computer (a prefix on the loopback
// interface makes the whole prefix local while the interfaces list one address; a route added
// as "local"), or that lead to a neighbour inside one of this computer's prefixes (the same
// public IPv4 subnet, the home's global /64, a /64 advertised as on-link beside an address of
// its own /128, a prefix whose route a network manager added as its own): refused, and no
// server on either computer sees a connection.
TEST(AppBrowserNetworkGuard, RefusesTheLocalNetworkAsTheKernelRoutesIt) {
  PrivateNetwork computer, neighbour;
  if (!computer.error().empty())
    GTEST_SKIP() << "no network of the test's own: " << computer.error();
  for (const std::string& step : std::vector<std::string>{
           "ip addr add 198.51.100.9/24 dev lo", "ip route add local 192.0.2.0/24 dev lo",
           "ip -6 route add local 2001:db8:5::/64 dev lo",
           "ip link add qel-own type veth peer name qel-peer netns " + neighbour.path(),
           "ip addr add 203.0.113.7/24 dev qel-own", "ip addr add 2001:db8:1::7/64 dev qel-own",
           "ip addr add 2001:db8:2::7/128 dev qel-own", "ip link set qel-own up",
           "ip -6 route add 2001:db8:2::/64 dev qel-own proto ra",
           "ip addr add 2001:db8:3::7/64 dev qel-own noprefixroute",
           "ip -6 route add 2001:db8:3::/64 dev qel-own proto dhcp"})
    computer.shell(step);
  for (const std::string step :
       {"ip addr add 203.0.113.8/24 dev qel-peer", "ip addr add 2001:db8:1::8/64 dev qel-peer",
        "ip addr add 2001:db8:2::8/64 dev qel-peer", "ip addr add 2001:db8:3::8/64 dev qel-peer",
        "ip link set qel-peer up"})
    neighbour.shell(step);
  const auto here = serve_in(computer), there = serve_in(neighbour);

  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["lo-prefix.example"] = {make_address("198.51.100.10")};
  (*options.hosts)["local-route.example"] = {make_address("192.0.2.5")};
  (*options.hosts)["local-route6.example"] = {make_address("2001:db8:5::5")};
  (*options.hosts)["neighbour.example"] = {make_address("203.0.113.8")};
  (*options.hosts)["mapped-neighbour.example"] = {make_address("::ffff:203.0.113.8")};
  (*options.hosts)["nat64-neighbour.example"] = {make_address("64:ff9b::203.0.113.8")};
  (*options.hosts)["neighbour6.example"] = {make_address("2001:db8:1::8")};
  (*options.hosts)["advertised6.example"] = {make_address("2001:db8:2::8")};
  (*options.hosts)["managed6.example"] = {make_address("2001:db8:3::8")};
  const auto guard = start_guard_in(computer, options);
  ASSERT_TRUE(guard);
  for (const auto& [host, addresses] : *options.hosts) {
    for (const auto* server : {here.get(), there.get()})
      expect_refused_everywhere(computer, *guard, host + ":" + std::to_string(server->port()));
  }
  EXPECT_EQ(here->connections(), 0);
  EXPECT_EQ(there->connections(), 0);
}

// On-link routes that a network manager or a person added, on a veth like an Ethernet: DHCP's
// classless routes ("dhcp"), a second subnet of the same LAN ("static"), a route added by hand
// ("boot"), and the same for IPv6, each with a neighbour behind it. The computer holds no address
// in any of them, so only the route makes them neighbours: refused, and the neighbour sees no
// connection.
TEST(AppBrowserNetworkGuard, RefusesNeighboursBehindOnLinkRoutesWhoeverAddedThem) {
  PrivateNetwork computer, neighbour;
  if (!computer.error().empty())
    GTEST_SKIP() << "no network of the test's own: " << computer.error();
  for (const std::string& step : std::vector<std::string>{
           "ip link add qel-lan type veth peer name qel-peer netns " + neighbour.path(),
           "ip addr add 203.0.113.7/24 dev qel-lan", "ip addr add 2001:db8:1::7/64 dev qel-lan",
           "ip link set qel-lan up", "ip route add 198.18.0.0/24 dev qel-lan proto dhcp",
           "ip route add 198.19.0.0/24 dev qel-lan proto static",
           "ip route add 192.0.2.0/24 dev qel-lan",
           "ip -6 route add 2001:db8:18::/64 dev qel-lan proto dhcp",
           "ip -6 route add 2001:db8:19::/64 dev qel-lan proto static",
           "ip -6 route add 2001:db8:20::/64 dev qel-lan"})
    computer.shell(step);
  for (const std::string step :
       {"ip addr add 203.0.113.8/24 dev qel-peer", "ip addr add 198.18.0.8/24 dev qel-peer",
        "ip addr add 198.19.0.8/24 dev qel-peer", "ip addr add 192.0.2.8/24 dev qel-peer",
        "ip addr add 2001:db8:1::8/64 dev qel-peer", "ip addr add 2001:db8:18::8/64 dev qel-peer",
        "ip addr add 2001:db8:19::8/64 dev qel-peer", "ip addr add 2001:db8:20::8/64 dev qel-peer",
        "ip link set qel-peer up"})
    neighbour.shell(step);
  const auto there = serve_in(neighbour);

  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["dhcp.example"] = {make_address("198.18.0.8")};
  (*options.hosts)["static.example"] = {make_address("198.19.0.8")};
  (*options.hosts)["boot.example"] = {make_address("192.0.2.8")};
  (*options.hosts)["mapped-dhcp.example"] = {make_address("::ffff:198.18.0.8")};
  (*options.hosts)["dhcp6.example"] = {make_address("2001:db8:18::8")};
  (*options.hosts)["static6.example"] = {make_address("2001:db8:19::8")};
  (*options.hosts)["boot6.example"] = {make_address("2001:db8:20::8")};
  const auto guard = start_guard_in(computer, options);
  ASSERT_TRUE(guard);
  for (const auto& [host, addresses] : *options.hosts)
    expect_refused_everywhere(computer, *guard, host + ":" + std::to_string(there->port()));
  EXPECT_EQ(there->connections(), 0);
}

// The kernel is asked the route as the connection takes it, so that policy rules choose the
// same table: the main table sends the neighbours' prefixes through a gateway (which does not
// answer), while rules for the connection's protocol and port, and for the source address the
// kernel picks, send them straight onto the link. Refused, and the neighbour sees no
// connection. A question the kernel refuses (an attribute it does not know) answers nothing.
TEST(AppBrowserNetworkGuard, AsksTheRouteAsTheConnectionTakesIt) {
  PrivateNetwork computer, neighbour;
  if (!computer.error().empty())
    GTEST_SKIP() << "no network of the test's own: " << computer.error();
  computer.shell("ip link add qel-lan type veth peer name qel-peer netns " + neighbour.path());
  for (const std::string step :
       {"ip addr add 203.0.113.8/24 dev qel-peer", "ip addr add 198.18.1.8/24 dev qel-peer",
        "ip addr add 198.18.2.8/24 dev qel-peer", "ip addr add 2001:db8:1::8/64 dev qel-peer",
        "ip addr add 2001:db8:18:1::8/64 dev qel-peer", "ip link set qel-peer up"})
    neighbour.shell(step);
  const auto there = serve_in(neighbour);
  const std::string port = std::to_string(there->port());
  for (const std::string& step : std::vector<std::string>{
           "ip addr add 203.0.113.7/24 dev qel-lan", "ip addr add 2001:db8:1::7/64 dev qel-lan",
           "ip link set qel-lan up", "ip route add 198.18.0.0/16 via 203.0.113.1",
           "ip -6 route add 2001:db8:18::/48 via 2001:db8:1::1",
           "ip rule add ipproto tcp dport " + port + " lookup 100",
           "ip route add 198.18.1.0/24 dev qel-lan table 100",
           "ip -6 rule add ipproto tcp dport " + port + " lookup 100",
           "ip -6 route add 2001:db8:18:1::/64 dev qel-lan table 100",
           "ip rule add from 203.0.113.7 lookup 101",
           "ip route add 198.18.2.0/24 dev qel-lan table 101"})
    computer.shell(step);

  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["by-port.example"] = {make_address("198.18.1.8")};
  (*options.hosts)["by-port6.example"] = {make_address("2001:db8:18:1::8")};
  (*options.hosts)["by-source.example"] = {make_address("198.18.2.8")};
  const auto guard = start_guard_in(computer, options);
  ASSERT_TRUE(guard);
  for (const auto& [host, addresses] : *options.hosts)
    expect_refused_everywhere(computer, *guard, host + ":" + port);
  EXPECT_EQ(there->connections(), 0);

  computer.run([&] {
    EXPECT_EQ(kernel_route(make_address("198.18.1.8"), there->port()), KernelRoute::link_prefix);
    EXPECT_EQ(kernel_route(make_address("198.18.1.8"), 1), KernelRoute::elsewhere);
    // An attribute type far beyond the kernel's (newer kernels know more than these headers).
    constexpr unsigned short UNKNOWN = 1000;
    EXPECT_EQ(kernel_route_asking_also(make_address("198.18.1.8"), 1, UNKNOWN), std::nullopt);
    EXPECT_EQ(kernel_route_asking_also(make_address("2001:db8:18:1::8"), 1, UNKNOWN), std::nullopt);
  });
}

// What leads past the local link reaches the public web: a tunnel's catch-all halves (as a VPN
// sets them: no gateway, the tunnel's own address a /32 or /128) and a route without a gateway
// through a device that sends everything to its far end (no ARP, as a tun or WireGuard device);
// and a default route without a gateway, on any device. An address on the far side is reached,
// through a page and a tunnel alike. Once this computer has an address in that address's prefix,
// it is a neighbour and refused: the routes are read at each connection, as they are then.
TEST(AppBrowserNetworkGuard, ReachesThePublicWebThroughTunnelsAndDefaultRoutes) {
  struct Case {
    const char* name;
    std::vector<std::string> link;    // the computer's device, "qel-tun", and its far end "qel-far"
    std::vector<std::string> routes;  // the computer's routes to the far side's addresses
  };
  // A device without ARP sends to its own hardware address, which the far end shares.
  const std::vector<Case> cases = {
      {"catch-all halves and on-link routes through a device without ARP",
       {"ip link add qel-tun address 02:00:00:00:00:09 type veth peer name qel-far address "
        "02:00:00:00:00:09 netns ",
        "ip link set qel-tun arp off", "far:ip link set qel-far arp off"},
       {"ip route add 0.0.0.0/1 dev qel-tun", "ip route add 128.0.0.0/1 dev qel-tun",
        "ip -6 route add ::/1 dev qel-tun", "ip -6 route add 8000::/1 dev qel-tun",
        "ip route add 198.51.100.0/24 dev qel-tun proto static",
        "ip -6 route add 2001:db8:51::/64 dev qel-tun proto static"}},
      {"a default route without a gateway, on a device with ARP",
       {"ip link add qel-tun type veth peer name qel-far netns "},
       {"ip route add default dev qel-tun", "ip -6 route add default dev qel-tun"}},
  };
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.name);
    PrivateNetwork computer, far_side;
    if (!computer.error().empty())
      GTEST_SKIP() << "no network of the test's own: " << computer.error();
    for (const std::string& step : tried.link) {
      if (step.starts_with("far:"))
        far_side.shell(step.substr(4));
      else
        computer.shell(step.ends_with("netns ") ? step + far_side.path() : step);
    }
    for (const std::string step : {"ip addr add 10.9.0.2/32 dev qel-tun",
                                   "ip addr add fd09::2/128 dev qel-tun", "ip link set qel-tun up"})
      computer.shell(step);
    for (const std::string& step : tried.routes) computer.shell(step);
    for (const std::string step :
         {"ip addr add 192.0.2.80/32 dev qel-far", "ip addr add 2001:db8:80::80/128 dev qel-far",
          "ip addr add 198.51.100.80/32 dev qel-far", "ip addr add 2001:db8:51::80/128 dev qel-far",
          "ip link set qel-far up", "ip route add 10.9.0.2 dev qel-far",
          "ip -6 route add fd09::2 dev qel-far"})
      far_side.shell(step);
    const auto server = serve_in(far_side);

    NetworkGuardOptions options;
    options.hosts.emplace();
    (*options.hosts)["far.example"] = {make_address("192.0.2.80")};
    (*options.hosts)["far6.example"] = {make_address("2001:db8:80::80")};
    (*options.hosts)["far-subnet.example"] = {make_address("198.51.100.80")};
    (*options.hosts)["far-subnet6.example"] = {make_address("2001:db8:51::80")};
    const auto guard = start_guard_in(computer, options);
    ASSERT_TRUE(guard);
    const std::string port = std::to_string(server->port());
    computer.run([&] {
      for (const auto& [host, addresses] : *options.hosts) {
        const std::string target = host + ":" + port;
        const std::string page = ask_guard(
            *guard, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK") << host;
        EXPECT_TRUE(page.ends_with("\r\n\r\nok")) << page;
        const std::string tunnelled = ask_guard(*guard, "CONNECT " + target + " HTTP/1.1\r\n\r\n",
                                                "GET /inside HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(tunnelled), "HTTP/1.1 200 Connection established") << host;
        EXPECT_NE(tunnelled.find("|HTTP/1.1 200 OK"), std::string::npos) << tunnelled;
      }
    });
    EXPECT_EQ(server->connections(), 8);

    computer.shell("ip addr add 192.0.2.7/24 dev qel-tun");
    computer.shell("ip addr add 2001:db8:80::7/64 dev qel-tun");
    far_side.shell("ip route add 192.0.2.0/24 dev qel-far");
    far_side.shell("ip -6 route add 2001:db8:80::/64 dev qel-far");
    for (const std::string host : {"far.example", "far6.example"})
      expect_refused_everywhere(computer, *guard, host + ":" + port);
    EXPECT_EQ(server->connections(), 8);
  }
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
  EXPECT_EQ(fixture.received(), "GET /page?x=1 HTTP/1.1\r\nHost: fixture.example\r\n\r\n");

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
  // A port with nothing listening, held by a socket bound to it that never listens, so that no
  // other program takes it meanwhile: a connection to it is refused. A port given back before the
  // test may be taken by another test's listener on a busy machine.
  const int unreachable = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t held_length = sizeof held;
  ASSERT_EQ(::bind(unreachable, reinterpret_cast<sockaddr*>(&held), held_length), 0);
  ::getsockname(unreachable, reinterpret_cast<sockaddr*>(&held), &held_length);
  options.upstream =
      boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), ntohs(held.sin_port));
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();
  EXPECT_EQ(status_line(ask_guard(**guard, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(ask_guard(**guard, "GET http://fixture.example/ HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 502 Bad Gateway");
  ::close(unreachable);
}

// A listening socket on 127.0.0.1 at an ephemeral port.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// An upstream that keeps every connection open and sends back what it reads, or, given an
// answer, sends that once after the first bytes of each connection and nothing more. It keeps
// what it read and counts the connections whose other end closed.
class EchoServer {
 public:
  explicit EchoServer(std::optional<std::string> answer = std::nullopt)
      : answer_(std::move(answer)) {
    fd_ = listen_on_loopback(port_);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until `done` holds of what the server read and the number of closed connections; false
  // when it did not within `limit`.
  bool wait(std::chrono::milliseconds limit,
            const std::function<bool(const std::string&, int)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(read_, closed_); });
  }

 private:
  void run() {
    std::vector<int> clients, answered;
    for (;;) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (int client : clients) fds.push_back({client, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      if (fds[1].revents) break;
      if (fds[0].revents) clients.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (count > 0) {
          read_.append(buffer, count);
          if (!answer_) {
            ::send(fds[i].fd, buffer, count, MSG_NOSIGNAL);
          } else if (std::find(answered.begin(), answered.end(), fds[i].fd) == answered.end()) {
            ::send(fds[i].fd, answer_->data(), answer_->size(), MSG_NOSIGNAL);
            answered.push_back(fds[i].fd);
          }
        } else {
          ++closed_;
          ::close(fds[i].fd);
          std::erase(clients, fds[i].fd);
          std::erase(answered, fds[i].fd);
        }
        changed_.notify_all();
      }
    }
    for (int client : clients) ::close(client);
  }

  std::optional<std::string> answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string read_;
  int closed_ = 0;
  std::thread thread_;
};

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads until the guard closes the connection; when that was, or none within `limit`.
std::optional<steady_clock::time_point> wait_closed(int fd, milliseconds limit) {
  const auto start = steady_clock::now();
  char buffer[4096];
  for (;;) {
    const auto left = limit - std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    if (::read(fd, buffer, sizeof buffer) <= 0) return steady_clock::now();
  }
}

// A tunnel to the echo server through `guard`, with its "200" answer read.
int open_tunnel(const NetworkGuard& guard) {
  const int fd = connect_to_guard(guard);
  const std::string request = "CONNECT fixture.example:443 HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) break;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    answer.append(buffer, count);
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Connection established");
  return fd;
}

NetworkGuardOptions idle_options(const EchoServer& upstream, milliseconds idle) {
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["fixture.example"] = {make_address("93.184.216.34")};
  options.upstream = boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), upstream.port());
  options.idle_time_out = idle;
  return options;
}

// A browser that connects and never finishes its request, and a tunnel on which neither side
// sends anything, are closed once the idle time-out has passed, not before; the destination's
// side of the tunnel is closed too.
TEST(AppBrowserNetworkGuard, ClosesConnectionsOnWhichNothingMoves) {
  EchoServer upstream;
  const milliseconds idle(300);
  auto guard = NetworkGuard::start(idle_options(upstream, idle));
  ASSERT_TRUE(guard) << guard.message();

  // Each with the moment after which nothing more moved on it.
  std::vector<std::pair<int, steady_clock::time_point>> connections;
  connections.emplace_back(connect_to_guard(**guard), steady_clock::now());
  connections.emplace_back(connect_to_guard(**guard), steady_clock::time_point());
  ::send(connections.back().first, "CONNECT fixture.exa", 19, MSG_NOSIGNAL);
  connections.back().second = steady_clock::now();
  connections.emplace_back(open_tunnel(**guard), steady_clock::now());
  for (const auto& [fd, quiet_since] : connections) {
    const auto closed = wait_closed(fd, milliseconds(60000));
    ASSERT_TRUE(closed.has_value()) << fd;
    // Allow for the clocks' granularity: never clearly early.
    EXPECT_GE(*closed - quiet_since, idle - milliseconds(20));
    ::close(fd);
  }
  EXPECT_TRUE(upstream.wait(milliseconds(60000),
                            [](const std::string&, int closed) { return closed > 0; }));
  EXPECT_EQ(upstream.closed(), 1);
}

// Bytes in either direction count: a tunnel that carries a message every quarter of the
// time-out stays open for several time-outs, and each message comes back. The time-out is long
// enough that a busy machine does not stretch a quarter of it into a whole one.
TEST(AppBrowserNetworkGuard, KeepsConnectionsThatCarryTraffic) {
  EchoServer upstream;
  const milliseconds idle(2000);
  auto guard = NetworkGuard::start(idle_options(upstream, idle));
  ASSERT_TRUE(guard) << guard.message();

  const int tunnel = open_tunnel(**guard);
  for (int round = 0; round < 12; ++round) {
    ASSERT_EQ(::send(tunnel, "ping", 4, MSG_NOSIGNAL), 4) << round;
    char buffer[4];
    std::size_t got = 0;
    while (got < 4) {
      pollfd pfd{tunnel, POLLIN, 0};
      ASSERT_GT(::poll(&pfd, 1, 60000), 0) << round;
      const ssize_t count = ::read(tunnel, buffer + got, 4 - got);
      ASSERT_GT(count, 0) << "closed in round " << round;
      got += count;
    }
    EXPECT_EQ(std::string(buffer, 4), "ping");
    std::this_thread::sleep_for(idle / 4);
  }
  EXPECT_EQ(upstream.closed(), 0);
  ::close(tunnel);
}

// An origin server that keeps connections open: it reads each request with its Content-Length
// body, never answers "/hang", answers "/chunked" with a chunked body, "/close" with a body that ends when it
// closes, and anything else with the request's path and body as a fixed-length body; after
// "/drop" it closes the connection it meant to keep (as an idle server does). It keeps every
// request it read and counts its connections.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string buffer;
    char chunk[4096];
    auto fill = [&]() {
      pollfd pfd{client, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return false;
      const ssize_t count = ::read(client, chunk, sizeof chunk);
      if (count <= 0) return false;
      buffer.append(chunk, count);
      return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return (void)::close(client);
      const std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      while (buffer.size() < length)
        if (!fill()) return (void)::close(client);
      const std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line + (body.empty() ? "" : " " + body));
      }
      const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      if (path == "/hang") continue;  // never answered
      std::string answer;
      if (path == "/chunked") {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n";
      } else if (path == "/close") {
        answer = "HTTP/1.1 200 OK\r\n\r\nuntil the end";
      } else {
        const std::string content = path + body;
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
      }
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (path == "/close" || path == "/drop") return (void)::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads exactly `size` bytes (or what comes within 5 s).
std::string read_exactly(int fd, std::size_t size) {
  std::string text;
  char buffer[4096];
  while (text.size() < size) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) break;
    const ssize_t count = ::read(fd, buffer, std::min(sizeof buffer, size - text.size()));
    if (count <= 0) break;
    text.append(buffer, count);
  }
  return text;
}

NetworkGuardOptions keep_alive_options(const KeepAliveServer& upstream) {
  NetworkGuardOptions options;
  options.hosts.emplace();
  (*options.hosts)["fixture.example"] = {make_address("93.184.216.34")};
  (*options.hosts)["other.example"] = {make_address("93.184.216.35")};
  (*options.hosts)["loopback.example"] = {make_address("127.0.0.1")};
  options.upstream = boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), upstream.port());
  return options;
}

// Requests to one server go over one connection of the browser's and one of the guard's,
// whatever their bodies and their answers' framing; each answer reaches the browser whole.
TEST(AppBrowserNetworkGuard, KeepsConnectionsOpenBetweenRequestsToOneServer) {
  KeepAliveServer upstream;
  auto guard = NetworkGuard::start(keep_alive_options(upstream));
  ASSERT_TRUE(guard) << guard.message();
  int fd = connect_to_guard(**guard);
  const std::string requests[] = {
      "GET http://fixture.example/a HTTP/1.1\r\nHost: fixture.example\r\nProxy-Connection: keep-alive\r\n\r\n",
      "POST http://fixture.example/form HTTP/1.1\r\nHost: fixture.example\r\nContent-Length: 5\r\n\r\nwords",
      "GET http://fixture.example/chunked HTTP/1.1\r\nHost: fixture.example\r\n\r\n",
      "GET http://fixture.example/b HTTP/1.1\r\nHost: fixture.example\r\n\r\n",
  };
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n/formwords",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/b",
  };
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ::send(fd, requests[i].data(), requests[i].size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_exactly(fd, answers[i].size()), answers[i]) << i;
  }
  EXPECT_EQ(upstream.requests(), (std::vector<std::string>{"GET /a HTTP/1.1", "POST /form HTTP/1.1 words",
                                                          "GET /chunked HTTP/1.1", "GET /b HTTP/1.1"}));
  EXPECT_EQ(upstream.connections(), 1);

  // A kept server connection that closed in between: the browser's closes without an answer,
  // so the browser sends the request again on a new one.
  for (const std::string request : {"GET http://fixture.example/drop HTTP/1.1\r\nHost: fixture.example\r\n\r\n",
                                    "GET http://fixture.example/again HTTP/1.1\r\nHost: fixture.example\r\n\r\n"})
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_exactly(fd, 1000), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/drop");
  ::close(fd);
  fd = connect_to_guard(**guard);

  // An answer that ends with the server's connection ends the browser's too.
  const std::string last = "GET http://fixture.example/close HTTP/1.1\r\nHost: fixture.example\r\n\r\n";
  ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_exactly(fd, 1000), "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  ::close(fd);
}

// Every request on a kept connection is checked: another public host gets a connection of its
// own, and a name of this computer is refused and ends the connection.
TEST(AppBrowserNetworkGuard, ChecksEveryRequestOnAKeptConnection) {
  KeepAliveServer upstream;
  Sentinel local(AF_INET);
  auto guard = NetworkGuard::start(keep_alive_options(upstream));
  ASSERT_TRUE(guard) << guard.message();
  const int fd = connect_to_guard(**guard);
  for (const std::string host : {"fixture.example", "other.example"}) {
    const std::string request = "GET http://" + host + "/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_exactly(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/x") << host;
  }
  EXPECT_EQ(upstream.connections(), 2);
  const std::string target = "loopback.example:" + std::to_string(local.port());
  const std::string refused = "GET http://" + target + "/api/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL);
  EXPECT_EQ(status_line(read_exactly(fd, 4096)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(local.connections(), 0);
  ::close(fd);
}

// A destination that takes the idle time-out without answering: the browser gets the guard's
// "504" for a plain request, never a bare close, which it would take for a lost kept connection
// and send the request on again; a tunnel whose destination owes the browser an answer stays
// open for a second time-out, so that the browser's own time-out ends the wait first.
TEST(AppBrowserNetworkGuard, TellsTheBrowserWhenTheDestinationDoesNotAnswer) {
  KeepAliveServer upstream;
  auto options = keep_alive_options(upstream);
  const milliseconds idle(2000);
  options.idle_time_out = idle;
  auto guard = NetworkGuard::start(options);
  ASSERT_TRUE(guard) << guard.message();

  auto asked = steady_clock::now();
  const std::string answer =
      ask_guard(**guard, "GET http://fixture.example/hang HTTP/1.1\r\nHost: fixture.example\r\n\r\n");
  EXPECT_GE(steady_clock::now() - asked, idle - milliseconds(20));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 504 Gateway Timeout") << answer;
  EXPECT_NE(answer.find("\r\nX-QEL-Guard: timed out\r\n"), std::string::npos) << answer;
  EXPECT_EQ(upstream.requests(), std::vector<std::string>{"GET /hang HTTP/1.1"});

  const int tunnel = open_tunnel(**guard);
  ASSERT_EQ(::send(tunnel, "hello", 5, MSG_NOSIGNAL), 5);
  asked = steady_clock::now();
  const auto closed = wait_closed(tunnel, milliseconds(60000));
  ASSERT_TRUE(closed.has_value());
  EXPECT_GE(*closed - asked, 2 * idle - milliseconds(20));
  ::close(tunnel);
}

// The person's Stop closes the browser's connection while the destination still owes all or
// part of its answer, or inside a tunnel: the destination's connection ends with it, long
// before the idle time-out.
TEST(AppBrowserNetworkGuard, EndsTheDestinationsConnectionWhenTheBrowserLeaves) {
  struct Case {
    std::string name, answer;
    bool tunnel;
  } cases[] = {
      {"no answer yet", "", false},
      {"part of the answer", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", false},
      {"a tunnel", "", true},
  };
  for (const Case& stopped : cases) {
    EchoServer upstream(stopped.answer);
    auto guard = NetworkGuard::start(idle_options(upstream, std::chrono::minutes(10)));
    ASSERT_TRUE(guard) << guard.message();
    const int browser = stopped.tunnel ? open_tunnel(**guard) : connect_to_guard(**guard);
    const std::string request =
        stopped.tunnel
            ? "GET /slow HTTP/1.1\r\nHost: fixture.example\r\n\r\n"
            : "GET http://fixture.example/slow HTTP/1.1\r\nHost: fixture.example\r\n\r\n";
    ::send(browser, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(upstream.wait(milliseconds(30000), [](const std::string& read, int) {
      return read.find("GET /slow HTTP/1.1\r\n") != std::string::npos;
    })) << stopped.name;
    // What the destination sent arrived.
    if (!stopped.answer.empty()) {
      EXPECT_EQ(read_exactly(browser, stopped.answer.size()), stopped.answer);
    }
    ::close(browser);
    EXPECT_TRUE(upstream.wait(milliseconds(30000), [](const std::string&, int closed) {
      return closed == 1;
    })) << stopped.name;
  }
}

}  // namespace
}  // namespace qel::app::browser
