/*
 * Turns a session id into a socket path in the state directory and talks to the keeper listening
 * there. connect_unix makes each connection; reach_keeper only opens and closes one, while rpc
 * sends a request over it and reads the response. live_sessions walks the directory, drops sockets
 * that nobody answers, then runs the session program for the pid of the others. A shortage of
 * descriptors or memory is kept apart from a dead keeper throughout, because it says nothing about
 * whether the session lives.
 */
#include "desktop/sessions/keeper_gateway.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "desktop/sessions/session_command.h"
#include "desktop/storage/system_error.h"
#include "protocol/codec.h"
#include "protocol/frame.h"

namespace qel::desktop {
namespace {

constexpr std::chrono::milliseconds KEEPER_TIMEOUT{3'000};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits milliseconds into whole seconds and the remaining microseconds: 1,500 ms becomes 1 s and
// 500,000 µs. A zero duration gives a zero timeval, which the socket time-out options take as no
// time-out at all.
timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds duration) {
  timeval value = to_timeval(duration);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Owns the descriptor and closes it on every return path of rpc. A negative descriptor is allowed
// and left alone, so a failed connect can be stored first and tested afterwards. Copying is
// deleted because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Prefers the message, then the text of the system error, then a fixed phrase, so the caller gets
// some text even when both fields are unset.
std::string io_message(const protocol::IoError& error) {
  if (!error.message.empty()) return error.message;
  if (error.os_error != 0) return std::strerror(error.os_error);
  return "keeper exchange failed";
}

}  // namespace

Result<std::filesystem::path> session_path(const std::filesystem::path& state_dir,
                                           std::string_view id) {
  // Hex digits alone can form neither a slash nor a dot, so the id stays a single file name below
  // the state directory.
  if (id.size() != 32) return fail("invalid session");
  for (char c : id) {
    if (!is_hex(c)) return fail("invalid session");
  }
  return state_dir / (std::string(id) + ".sock");
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

int connect_unix(const std::filesystem::path& path, std::chrono::milliseconds connect_timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A path as long as the field is refused too, because the last byte must stay zero to end the
  // name. On Linux the field has 108 bytes, so 107 is the longest path that fits.
  if (text.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A blocking connect to a listener whose backlog is full waits for room as long as the send
  // time-out allows, and forever without one: bound it.
  if (!set_timeout(fd, SO_SNDTIMEO, connect_timeout)) {
    // close may overwrite errno, and callers read it to tell a shortage from an absent keeper, so
    // the first error is put back.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int result;
  // A signal can interrupt the wait, which is no answer from the listener; any other error ends
  // the loop.
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

namespace {

enum class Reached { alive, not_alive, short_of_resources };

// An id that fails the checks counts as not alive before any socket is opened. The length and
// character rules are looser than those of session_path, so an id such as "abc" can be alive here
// and still be refused by rpc.
Reached reach_keeper(const std::filesystem::path& state_dir, std::string_view id) {
  if (id.size() > 64) return Reached::not_alive;
  for (char c : id) {
    if (!is_alnum(c)) return Reached::not_alive;
  }
  int fd = connect_unix(state_dir / (std::string(id) + ".sock"), KEEPER_TIMEOUT);
  if (fd < 0) return short_of_resources(errno) ? Reached::short_of_resources : Reached::not_alive;
  ::close(fd);
  return Reached::alive;
}

}  // namespace

// The message alone identifies this error, so code that passes it on must keep the text unchanged;
// a prefix would make the comparison fail.
bool unreached_for_want_of_resources(const Error& error) {
  return error.message == KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES;
}

bool keeper_alive(const std::filesystem::path& state_dir, std::string_view id) {
  return reach_keeper(state_dir, id) == Reached::alive;
}

Result<std::vector<LiveSession>> live_sessions(const std::filesystem::path& state_dir,
                                               const std::filesystem::path& session_binary) {
  std::vector<LiveSession> sessions;
  std::error_code error;
  std::filesystem::directory_iterator entries(state_dir, error);
  if (error == std::errc::no_such_file_or_directory) return sessions;
  if (error) return fail(system_error_text(error.value()));
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(error)) {
    if (error) return fail(system_error_text(error.value()));
    const auto& name = it->path().filename();
    if (name.extension() != ".sock") continue;
    std::string id = name.stem().string();
    // Only ASCII letters and digits reach a keeper, so a stem that is not UTF-8 ends here.
    const Reached reached = reach_keeper(state_dir, id);
    if (reached == Reached::short_of_resources) return fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES);
    // A socket file whose keeper is gone is dropped here, before the cost of starting a program
    // for it.
    if (reached != Reached::alive) continue;
    // `status` bounds its own exchange with the keeper by 3 s steps; the time-out here only
    // keeps a wedged program from holding the caller for good.
    auto run = run_command(session_binary, {"--state-dir", state_dir.string(), "status", id},
                           std::nullopt, CommandLimits{std::chrono::seconds(30), 1 << 20});
    if (!run) continue;
    // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
    // session is skipped rather than the whole list failing.
    auto document = nlohmann::json::parse(run->out, nullptr, false);
    if (document.is_discarded() || !document.is_object()) continue;
    auto pid = document.find("pid");
    // A negative or fractional pid is not stored as an unsigned number, so it is skipped here and
    // the conversion below cannot wrap.
    if (pid == document.end() || !pid->is_number_unsigned()) continue;
    sessions.push_back({id, pid->get<std::uint64_t>()});
  }
  return sessions;
}

// The request and the id are checked before connecting, so a bad one costs no socket. Connect,
// write and read each get their own 3 s, so one call may block for about 9 s in all.
Result<protocol::Response> rpc(const std::filesystem::path& state_dir, std::string_view id,
                               protocol::Operation operation) {
  protocol::Request request{protocol::PROTOCOL_VERSION, std::move(operation)};
  if (auto valid = protocol::validate(request); !valid) return valid.error();
  auto path = session_path(state_dir, id);
  if (!path) return path.error();
  Socket socket(connect_unix(*path, KEEPER_TIMEOUT));
  if (socket.get() < 0) {
    // errno still belongs to connect_unix at this point; a call that can change it must not be put
    // between the two.
    if (short_of_resources(errno)) return fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES);
    return fail(std::strerror(errno));
  }
  if (!set_timeout(socket.get(), SO_RCVTIMEO, KEEPER_TIMEOUT) ||
      !set_timeout(socket.get(), SO_SNDTIMEO, KEEPER_TIMEOUT)) {
    return fail(std::strerror(errno));
  }
  auto written = protocol::write_message(socket.get(), request,
                                         std::chrono::steady_clock::now() + KEEPER_TIMEOUT);
  if (!written) return fail(io_message(written.error()));
  auto response = protocol::read_message<protocol::Response>(
      socket.get(), std::chrono::steady_clock::now() + KEEPER_TIMEOUT);
  if (!response) return fail(io_message(response.error()));
  return std::move(response).value();
}

}  // namespace qel::desktop
