// The service's port is its alone: no socket of another program, of this account or another, can
// bind the address it listens on, in any form and with or without the options that share a port,
// and so none receives a connection meant for it. Two services started at once on one port
// never share it either.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

struct BindForm {
  const char* name;
  int family;
  const char* address;
  bool v6_only = false;
};

struct Sharing {
  const char* name;
  bool reuse_address, reuse_port;
};

constexpr Sharing kSharings[] = {
    {"no option", false, false},
    {"SO_REUSEADDR", true, false},
    {"SO_REUSEPORT", false, true},
    {"SO_REUSEADDR and SO_REUSEPORT", true, true},
};

sockaddr_storage address_of(const BindForm& form, int port, socklen_t& length) {
  sockaddr_storage address{};
  if (form.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, form.address, &v4.sin_addr);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, form.address, &v6.sin6_addr);
    length = sizeof v6;
  }
  return address;
}

// A socket bound as `form` asks, with `sharing`, by `account` (none: this process's own), and
// listening; or the error number of its bind.
struct Intruder {
  int fd = -1;
  int error = 0;
};

Intruder bind_as(std::optional<uid_t> account, const BindForm& form, const Sharing& sharing,
                 int port) {
  Intruder intruder;
  // The credentials of one thread, as the kernel keeps them: the socket keeps the account.
  std::thread([&] {
    if (account && ::syscall(SYS_setresuid, *account, *account, *account) != 0) {
      intruder.error = errno;
      return;
    }
    int fd = ::socket(form.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1, v6_only = form.v6_only ? 1 : 0;
    if (sharing.reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sharing.reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (form.family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
    socklen_t length = 0;
    const sockaddr_storage address = address_of(form, port, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0) {
      intruder.error = errno;
      ::close(fd);
      return;
    }
    intruder.fd = fd;
  }).join();
  return intruder;
}

// A request to the service on a fresh connection to its loopback address of `family`.
Reply ask(const ServiceProcess& service, int family) {
  const BindForm loopback{"", family, family == AF_INET ? "127.0.0.1" : "::1"};
  socklen_t length = 0;
  const sockaddr_storage address = address_of(loopback, service.port(), length);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    fd = -1;
  }
  Connection connection(Connection::Connected{fd});
  if (fd < 0 || !connection.send(request_text(service, "GET", "/api/resources"))) return {};
  return connection.read_reply(std::chrono::seconds(5));
}

// How many of `count` connections to the service the intruder's socket takes.
int connections_taken(const Intruder& intruder, const ServiceProcess& service, int family,
                      int count) {
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    (void)ask(service, family);
    int accepted = ::accept4(intruder.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      ++taken;
      ::close(accepted);
    }
  }
  return taken;
}

struct ServiceAddress {
  const char* listen;
  int family;
  std::vector<BindForm> forms;
};

TEST(PortAlone, NoOtherSocketBindsTheServicesAddressInAnyFormOrWithAnyOption) {
  const std::vector<ServiceAddress> services = {
      {"127.0.0.1:0",
       AF_INET,
       {{"the same address", AF_INET, "127.0.0.1"},
        {"any IPv4 address", AF_INET, "0.0.0.0"},
        {"any address, both families", AF_INET6, "::"},
        {"the address mapped into IPv6", AF_INET6, "::ffff:127.0.0.1"}}},
      {"[::1]:0",
       AF_INET6,
       {{"the same address", AF_INET6, "::1"},
        {"any address, both families", AF_INET6, "::"},
        {"any IPv6 address", AF_INET6, "::", true}}},
  };
  std::vector<std::optional<uid_t>> accounts = {std::nullopt};
  if (::geteuid() == 0) accounts.push_back(65534);
  for (const ServiceAddress& at : services) {
    SCOPED_TRACE(at.listen);
    ServiceFiles files;
    auto options = files.base_options();
    options.insert(options.end(), {"--listen", at.listen});
    ServiceProcess service(options);
    ASSERT_TRUE(service.wait_ready()) << service.err();
    for (const auto& account : accounts) {
      SCOPED_TRACE(account ? "another account" : "the service's own account");
      for (const BindForm& form : at.forms) {
        for (const Sharing& sharing : kSharings) {
          SCOPED_TRACE(std::string(form.name) + " with " + sharing.name);
          Intruder intruder = bind_as(account, form, sharing, service.port());
          EXPECT_EQ(intruder.fd, -1) << "a socket joined the service's port";
          if (intruder.fd < 0) {
            EXPECT_EQ(intruder.error, EADDRINUSE) << std::strerror(intruder.error);
            continue;
          }
          EXPECT_EQ(connections_taken(intruder, service, at.family, 20), 0)
              << "the intruder received connections meant for the service";
          ::close(intruder.fd);
        }
      }
    }
    EXPECT_EQ(ask(service, at.family).status, 200);
  }
}

// A port that no socket holds, found by binding port 0 and letting it go.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(PortAlone, ServicesStartedAtOnceOnOnePortNeverShareIt) {
  constexpr int kServices = 6;
  const int port = free_port();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<ServiceFiles>> files;
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (int i = 0; i < kServices; ++i) files.push_back(std::make_unique<ServiceFiles>());
  for (int i = 0; i < kServices; ++i) {
    auto options = files[i]->base_options();
    options.insert(options.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    services.push_back(std::make_unique<ServiceProcess>(options));
  }
  ServiceProcess* serving = nullptr;
  int refused = 0;
  for (auto& service : services) {
    if (service->wait_ready()) {
      EXPECT_EQ(serving, nullptr) << "two services serve one port";
      serving = service.get();
      continue;
    }
    EXPECT_EQ(service->wait_exit(), 1);
    EXPECT_EQ(service->err(), "Error: Address already in use\n");
    ++refused;
  }
  ASSERT_NE(serving, nullptr) << "no service got the port";
  EXPECT_EQ(refused, kServices - 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ask(*serving, AF_INET).status, 200);
  }
}

}  // namespace
}  // namespace qel::desktop::testing
