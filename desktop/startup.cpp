#include "desktop/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "desktop/external/hosts.h"
#include "desktop/external/tunnels.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/http/server.h"
#include "desktop/http/service_stop.h"
#include "desktop/iterm/iterm_bridge.h"
#include "desktop/peers/devices.h"
#include "desktop/process/spawn.h"
#include "desktop/route_table.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/resource_feed.h"
#include "desktop/speech/engine.h"
#include "desktop/speech/staging.h"
#include "desktop/storage/system_error.h"
#include "desktop/storage/takeover.h"
#include "desktop/text/utf8.h"
#include "desktop/vault/vault.h"
#include "desktop/workspace/recipes.h"
#include "protocol/state_places.h"

namespace qel::desktop {

namespace {

Error system_error() { return fail(system_error_text(errno)); }

bool private_to_us(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

Status check_assets(const std::filesystem::path& assets) {
  struct stat status {};
  auto index = assets / "index.html";
  if (::stat(index.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail("Build desktop assets before starting");
  }
  return {};
}

Status health_check(const std::filesystem::path& session_binary,
                    const std::filesystem::path& state_dir) {
  auto child = spawn({.argv = {session_binary.string(), "--state-dir", state_dir.string(), "list"},
                      .stdout_mode = Stdio::null});
  if (!child) return child.error();
  int status = wait_child(child->pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Session runtime unavailable");
  }
  return {};
}

Status check_state_dir(const std::filesystem::path& state_dir) {
  struct stat status {};
  if (::lstat(state_dir.c_str(), &status) != 0) return system_error();
  if (!S_ISDIR(status.st_mode) || !private_to_us(status)) return fail("Unsafe runtime directory");
  return {};
}

std::string hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

bool listen_allowed(const ListenAddress& listen) {
  if (listen.address.ss_family == AF_INET) {
    return devices::private_overlay(reinterpret_cast<const sockaddr_in&>(listen.address).sin_addr);
  }
  return devices::private_overlay(reinterpret_cast<const sockaddr_in6&>(listen.address).sin6_addr);
}

std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && valid_utf8(shell)) return shell;
  if (auto* entry = ::getpwuid(::geteuid()); entry && entry->pw_shell && *entry->pw_shell) {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

// A file that the owner writes by hand and that stops the start: the message goes on to name the
// file and what to do, which the application's window shows as the service wrote it.
Error with_remedy(const Error& error, const std::filesystem::path& file, std::string_view unsafe) {
  std::string message = error.message + "\nFile: " + file.string() + "\nTo fix: ";
  if (error.message == unsafe) {
    message += "make it a file of yours that only you can read and write, not a link: chmod 600 " +
               recipes::sh_quote(file.string());
  } else {
    message += "correct the entry it names (the README shows the file's form), or move the file away";
  }
  return fail(message + "; then start again.");
}

// The files that must outlive a restart of the machine, which the default state directory in
// /tmp does not: their own private place, where an earlier version's files are taken over.
Result<std::filesystem::path> lasting_place(const std::filesystem::path& state_dir) {
  std::filesystem::path lasting = lasting_dir_for(state_dir.string());
  if (lasting == state_dir) return lasting;
  QEL_TRY(make_private_dir(lasting.string()));
  QEL_TRY(take_over_lasting_files(state_dir, lasting));
  return lasting;
}

void write_restore_file(const std::filesystem::path& state_dir,
                        const std::vector<nlohmann::json>& values) {
  std::string text = nlohmann::json(values).dump();
  int fd =
      ::open((state_dir / "restore.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fd);
}

Result<std::vector<nlohmann::json>> restore_sessions(const Args& args,
                                                     const std::filesystem::path& state_dir,
                                                     const std::filesystem::path& lasting) {
  try {
    return recipes::restore(
        state_dir, lasting, args.session_binary, login_shell(),
        [&state_dir](const std::string& id) { return keeper_alive(state_dir, id); });
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

void start_refresh_thread(std::filesystem::path state_dir, std::filesystem::path lasting,
                          std::filesystem::path session_binary) {
  std::thread([state_dir = std::move(state_dir), lasting = std::move(lasting),
               session_binary = std::move(session_binary)] {
    for (;;) {
      try {
        // A list that could not be read whole is no list: the pass waits for the next one.
        Result<std::vector<LiveSession>> live = [&]() -> Result<std::vector<LiveSession>> {
          DescriptorTurn turn(TurnFor::keepers);
          if (!turn) return fail("no turn");
          return live_sessions(state_dir, session_binary);
        }();
        if (live) recipes::refresh(lasting, *live);
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::seconds(20));
    }
  }).detach();
}

// The listener's queue as deep as the system allows (it cuts any deeper request down to
// net.core.somaxconn): while another account keeps connections coming, a full queue drops the
// owner's handshakes too, and each costs the owner a second's retry.
constexpr int LISTEN_QUEUE = std::numeric_limits<int>::max();

// Binds and listens on one socket that shares its port with no other: a socket of any other
// program, of this account too, that asks to join the port is refused ("Address already in
// use"), and so is a second service. While the address does not exist on this machine yet (an
// overlay interface not up), says so and tries again every 2 s.
Result<int> bind_listener(const ListenAddress& listen) {
  for (;;) {
    int fd = ::socket(listen.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_error();
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) == 0) {
      if (::listen(fd, LISTEN_QUEUE) != 0) {
        auto failure = system_error();
        ::close(fd);
        return failure;
      }
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRNOTAVAIL) return fail(system_error_text(error));
    std::string line = "waiting for " + listen.ip + " to exist: " + system_error_text(error) + "\n";
    std::cerr << line << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

Result<std::string> local_url(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return system_error();
  }
  char ip[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    return "http://[" + std::string(ip) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
  return "http://" + std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
}

// The line the application waits for, in one write so it can never be read half.
void print_address_line(const std::string& url, const std::string& capability) {
  std::string line = url + "/#" + capability + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t wrote = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

Result<std::string> read_capability_file(const std::filesystem::path& file) {
  constexpr std::string_view not_private =
      "capability file must be a private file owned by this user";
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return system_error();
  if (!S_ISREG(status.st_mode) || !private_to_us(status)) return fail(std::string(not_private));
  // Read what was checked: the descriptor must be the file lstat saw.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? fail(std::string(not_private)) : system_error();
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode) || !private_to_us(opened)) {
    ::close(fd);
    return fail(std::string(not_private));
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto error = system_error();
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
    if (content.size() > 1024 * 1024) break;  // far beyond any capability; refused below
  }
  ::close(fd);
  if (!valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t begin = 0, end = content.size();
  while (begin < end && is_space(content[begin])) ++begin;
  while (end > begin && is_space(content[end - 1])) --end;
  std::string capability = content.substr(begin, end - begin);
  bool hex_digits = capability.size() == 64 &&
                    capability.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex_digits) return fail("capability file must hold 64 hex characters");
  return capability;
}

Status run_service(const Args& args) {
  QEL_TRY(check_assets(args.assets));
  std::filesystem::path state_dir =
      args.state_dir ? *args.state_dir : std::filesystem::path(default_state_dir());
  QEL_TRY(health_check(args.session_binary, state_dir));
  QEL_TRY(check_state_dir(state_dir));
  auto lasting = lasting_place(state_dir);
  if (!lasting) return lasting.error();

  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return fail("randomness unavailable");
  if (!listen_allowed(args.listen)) {
    return fail("--listen accepts only loopback or a private overlay (100.64.0.0/10) address");
  }
  if (!devices::valid_name(args.name) ||
      (args.kind != "laptop" && args.kind != "server" && args.kind != "phone")) {
    return fail("invalid --name or --kind");
  }
  std::string capability = hex(random, sizeof random);
  if (args.capability_file) {
    auto read = read_capability_file(*args.capability_file);
    if (!read) return read.error();
    capability = std::move(*read);
  }
  auto devices = devices::load(*lasting);
  if (!devices) {
    return with_remedy(devices.error(), *lasting / "devices.json",
                       "devices.json must be a private file owned by this user");
  }
  auto hosts = external::load(*lasting);
  if (!hosts) {
    return with_remedy(hosts.error(), *lasting / "external-hosts.json",
                       "external-hosts.json must be owner-private");
  }

  if (!args.attach_only) {
    auto restored = restore_sessions(args, state_dir, *lasting);
    if (!restored) return restored.error();
    for (const auto& value : *restored) std::cerr << "restore: " << value.dump() << "\n";
    std::cerr << std::flush;
    write_restore_file(*lasting, *restored);
    start_refresh_thread(state_dir, *lasting, args.session_binary);
  }

  auto listener = bind_listener(args.listen);
  if (!listener) return listener.error();
  external::supervise_tunnels(*hosts);
  auto url = local_url(*listener);
  if (!url) return url.error();

  // The service state lives until the process ends; nothing frees it.
  auto* app = new App();
  if (args.iterm_python && args.iterm_bridge) {
    auto bridge = Bridge::start(*args.iterm_python, *args.iterm_bridge);
    if (bridge) app->bridge.value = std::move(*bridge);
  }
  app->resources->value = starting_resources();
  if (auto monitor = find_resource_monitor(args.resource_binary)) {
    start_resource_reader(*monitor, app->resources);
  }
  if (!args.disable_vault && !args.attach_only) {
    auto vault = vault::Vault::open_default();
    if (vault) app->vault.value = std::move(*vault);
  }
  if (args.host_read_socket) set_host_read_socket(*args.host_read_socket);

  app->name = args.name;
  app->kind = args.kind;
  app->devices = std::move(*devices);
  app->hosts = std::move(*hosts);
  app->capability = capability;
  app->url = *url;
  app->state_dir = state_dir;
  app->lasting_dir = *lasting;
  app->session_binary = args.session_binary;
  app->attach_only = args.attach_only;

  // Recordings of a service that was killed during a transcription.
  speech::remove_stale_staging();
  auto* server = new Server(*app, app->url, app->capability, route_table(), args.assets);
  QEL_TRY(server->listen_on(*listener));
  // A transcription would otherwise hold the stop until its engine ends, and a vault run until
  // its program's read ends, which on a stalled file system it never does.
  server->before_drain([] {
    speech::end_engines();
    stop_service_waits();
  });
  // Registered before the line goes out: a SIGTERM right after it still ends with status 0.
  QEL_TRY(server->stop_on_signals());
  print_address_line(app->url, app->capability);
  auto served = server->run();
  // Nothing uses the vault once the running work has finished, but the process may outlive
  // this (a thread that the kernel holds in a read): a new service must find it unlocked.
  {
    std::lock_guard lock(app->vault.mutex);
    app->vault.value.reset();
  }
  return served;
}

}  // namespace qel::desktop
