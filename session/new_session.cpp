/*
 * Starts a detached keeper process for a session and returns the session's id once that keeper
 * answers a status call under it. `spawn` runs the steps in order: it settles the id, checks the
 * working directory, opens the log, writes the recipe, starts the keeper and polls it. The id and
 * directory are checked before the log or recipe is touched, and the recipe is written before the
 * keeper runs. The first step to fail ends the run with its error. The log is left in place then,
 * since the message for a keeper that exited early points to it.
 */
#include "session/new_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/ticket.h"
#include "protocol/not_dumpable.h"
#include "session/client.h"
#include "session/random.h"
#include "session/recipe.h"
#include "session/state_dir.h"
#include "session/unix_socket.h"
#include "session/utf8_text.h"

extern char** environ;

namespace qel::session {
namespace {

using namespace std::chrono_literals;

// Tested between polls only, so a slow status call can carry the wait somewhat past it.
constexpr auto kStartupDeadline = 5s;
constexpr auto kStartupPoll = 20ms;

std::string running(std::string_view id) { return "session " + std::string(id) + " is running"; }

// The state of the path where a keeper for the id would listen.
enum class SocketState { held, stale };

// Only a connection the kernel refuses proves that no process holds the socket: a keeper at
// its connection limit, a wedged one or one whose backlog is full fails a call too, and
// removing its socket would start a second keeper for the same session.
Result<SocketState> probe_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills `sun_path` leaves no room for the closing zero byte. The copy below adds
  // none: it relies on the address having been zeroed.
  if (path.size() >= sizeof(address.sun_path)) return Error{os_message(ENAMETOOLONG)};
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{os_message(errno)};
  QEL_TRY(set_timeouts(fd.get(), 0ms, kCallTimeout));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return SocketState::held;
  switch (errno) {
    // Refused means a socket file with no listener, ENOENT no file at all; both leave the id free.
    case ECONNREFUSED:
    case ENOENT:
      return SocketState::stale;
    // On Linux a full backlog shows up as EAGAIN, which takes a listening process.
    case EAGAIN:
    case ETIMEDOUT:
      return SocketState::held;
    default:
      // Anything else, such as a denied permission, proves neither state, so the caller stops
      // without removing the socket.
      return Error{os_message(errno)};
  }
}

// A fresh id, or the given one once no keeper holds its socket (a stale one is removed).
Result<std::string> choose_id(const NewSession& request) {
  if (!request.id) {
    auto random = random_bytes<16>();
    if (!random) return random.error();
    return core::uuid_v4_hex(*random);
  }
  const std::string& id = *request.id;
  if (!valid_id(id)) return fail(std::string(kBadSessionIdOption));
  // An answer settles the matter at once. A failed call does not show that the id is free, which
  // is why the probe follows.
  if (call(request.state_dir, id, protocol::op::Status{})) return fail(running(id));
  auto path = socket_path(request.state_dir, id);
  if (!path) return path.error();
  auto state = probe_socket(*path);
  if (!state) return state.error();
  if (*state == SocketState::held) return fail(running(id));
  struct stat info {};
  // `lstat` does not follow links, so a dangling symbolic link at the path is removed too. ENOENT
  // from `unlink` means the file went away in between, which is the wanted outcome.
  if (::lstat(path->c_str(), &info) == 0 && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Error{os_message(errno)};
  }
  return id;
}

Status check_cwd(const std::optional<std::string>& cwd) {
  if (!cwd) return {};
  struct stat info {};
  // The order matters: the empty test guards the look at the first character, and `info` is read
  // only after `stat` has filled it. `stat` follows links, so a link to a directory is accepted.
  if (cwd->empty() || (*cwd)[0] != '/' || ::stat(cwd->c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return fail(std::string(kBadCwd));
  }
  // The recipe stores the path as JSON text.
  if (!valid_utf8(*cwd)) return fail("--cwd must be valid UTF-8 text");
  return {};
}

std::uint64_t unix_seconds_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when made
  // unsigned.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<std::string> own_executable() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) return Error{os_message(errno)};
  // `readlink` cuts a long path without an error, so a full buffer may hold only part of it and is
  // refused. It adds no closing zero byte either, hence the explicit length below.
  if (static_cast<std::size_t>(length) >= sizeof buffer) return Error{os_message(ENAMETOOLONG)};
  return std::string(buffer, static_cast<std::size_t>(length));
}

Result<std::string> resolved(const std::string& path) {
  // With a null buffer `realpath` allocates the result, which has to be freed here once copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Error{os_message(errno)};
  std::string result = real;
  std::free(real);
  return result;
}

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the keeper in a new session without a controlling terminal: standard input and
// output on the null device, standard error the log and no other descriptor of ours, default
// signal dispositions and an empty mask.
Result<pid_t> start_keeper(const std::vector<std::string>& arguments, int log) {
  SpawnSetup setup;
  sigset_t defaults;
  // Ignored signals stay ignored across an exec, so without this the keeper would inherit the
  // SIGPIPE setting made in `main`.
  sigfillset(&defaults);
  sigset_t empty;
  sigemptyset(&empty);
  // The signal sets given below take effect only with their flags set here.
  int rc = posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &empty);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added. The log must become descriptor 2 before the
  // next action closes everything from 3 up, the log's own descriptor normally among them.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, log, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The `posix_spawn` family returns the error number instead of setting `errno`.
  if (rc != 0) return Error{os_message(rc)};

  std::vector<char*> argv;
  // These pointers borrow the text of `arguments`, which must stay unchanged until the spawn call
  // returns.
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // No search of PATH: the first argument must be the executable's path, so `arguments` may not be
  // empty.
  rc = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return Error{os_message(rc)};
  return pid;
}

std::string exit_in_words(int status) {
  if (WIFEXITED(status)) return "with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    // Null for a number the C library has no description for; otherwise signal 9 reads "on signal
    // 9 (Killed)".
    const char* name = ::sigdescr_np(signal);
    return "on signal " + std::to_string(signal) + (name ? " (" + std::string(name) + ")" : "");
  }
  return "with wait status " + std::to_string(status);
}

bool answers_as(const Result<protocol::Response>& answer, std::string_view id) {
  if (!answer) return false;
  auto* status = std::get_if<protocol::response::Status>(&*answer);
  // An answer of another kind or for another session does not count as ready, so polling goes on.
  return status != nullptr && status->session == id;
}

Status wait_until_ready(const std::string& state_dir, const std::string& id, pid_t keeper) {
  // The steady clock keeps the wait the same length when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + kStartupDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (answers_as(call(state_dir, id, protocol::op::Status{}), id)) return {};
    int status = 0;
    pid_t done;
    do {
      // WNOHANG returns 0 while the keeper runs. Its own pid means it has ended and is now reaped,
      // so more polling would be pointless.
      done = ::waitpid(keeper, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return Error{os_message(errno)};
    if (done == keeper) {
      return fail("keeper exited " + exit_in_words(status) + "; inspect " + state_dir + "/" + id +
                  ".log");
    }
    std::this_thread::sleep_for(kStartupPoll);
  }
  // A keeper that missed the deadline is killed, so that it cannot come up after the failure was
  // reported. SIGKILL cannot be caught, and the blocking wait below reaps the process.
  if (::kill(keeper, SIGKILL) != 0) return Error{os_message(errno)};
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(keeper, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return Error{os_message(errno)};
  return fail(std::string(kStartupTimedOut));
}

}  // namespace

Result<std::string> spawn(const NewSession& request) {
  if (request.holds_secrets) QEL_TRY(protocol::close_proc_entries());
  auto chosen = choose_id(request);
  if (!chosen) return chosen.error();
  const std::string& id = *chosen;
  // Only success matters here, as the path itself is not used: an id for which no socket path can
  // be formed stops before a log or recipe exists.
  auto socket = socket_path(request.state_dir, id);
  if (!socket) return socket.error();
  QEL_TRY(check_cwd(request.cwd));

  std::string log_path = request.state_dir + "/" + id + ".log";
  // Appending keeps what an earlier run under the same id logged; O_NOFOLLOW refuses a symbolic
  // link in the log's place.
  int log_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // A fresh id must not meet an existing log, so a clash fails with EEXIST. A given id may be in
  // use again and keeps its log.
  if (!request.id) log_flags |= O_EXCL;
  Fd log(::open(log_path.c_str(), log_flags, 0600));
  if (!log.valid()) return Error{os_message(errno)};

  QEL_TRY(write_recipe(recipe_path(request.recipe_dir, id),
                       recipe_json(request.command, request.cwd, id, unix_seconds_now())));

  auto executable = own_executable();
  if (!executable) return executable.error();
  // An absolute path names the same directory whatever working directory the keeper has.
  auto absolute_dir = resolved(request.state_dir);
  if (!absolute_dir) return absolute_dir.error();
  std::vector<std::string> arguments = {*executable, "--state-dir", *absolute_dir, "keeper", id};
  if (request.cwd) {
    arguments.push_back("--cwd");
    arguments.push_back(*request.cwd);
  }
  if (request.holds_secrets) arguments.push_back("--holds-secrets");
  // Marks the end of the keeper's own options, so that a command word starting with a dash is not
  // taken for one.
  arguments.push_back("--");
  arguments.insert(arguments.end(), request.command.begin(), request.command.end());
  auto keeper = start_keeper(arguments, log.get());
  if (!keeper) return keeper.error();
  // The keeper holds its own copy as standard error, so ours can go before the wait.
  log.reset();

  QEL_TRY(wait_until_ready(request.state_dir, id, *keeper));
  return id;
}

}  // namespace qel::session
