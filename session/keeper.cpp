#include "session/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <thread>

#include "core/ticket.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/not_dumpable.h"
#include "session/acceptors.h"
#include "session/backlog_writer.h"
#include "session/child.h"
#include "session/dispatch.h"
#include "session/keeper_state.h"
#include "session/output_intake.h"
#include "session/random.h"
#include "session/session_processes.h"
#include "session/settings.h"
#include "session/state_dir.h"
#include "session/subscribe.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{2000};
constexpr std::size_t kPtyReadSize = 8192;

// Removes the socket file when the keeper returns, whatever the reason.
class SocketGuard {
 public:
  explicit SocketGuard(std::string path) : path_(std::move(path)) {}
  ~SocketGuard() { ::unlink(path_.c_str()); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  std::string path_;
};

// The child is never reaped while the keeper lives: once it has exited it stays a zombie, which
// keeps its number, the number of its session too, from being given to another process. So the
// stop may hang up the session's processes whenever it comes, even days after the child ended
// while a background job of it runs on. The keeper's own end hands the zombie to init.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, State& state) : pid_(pid), state_(state) {}

  // Waits for the child to end without reaping it, then sets `exited`.
  void wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    state_.exited.store(true, std::memory_order_release);
    state_.notify();
  }

  // What closing the terminal does: a hangup to every process of the session the child leads
  // (its jobs and what they started), not to the child alone.
  void hang_up() { hang_up_session(pid_); }

 private:
  const pid_t pid_;
  State& state_;
};

// Connects once and drops the connection, so that an accept loop blocked in accept sees the
// stopping flag.
void wake_accept_loop(const std::string& path) { (void)connect_unix(path, kRequestTimeout); }

// A thread body that never lets an exception escape: one would end the process without removing
// the socket file.
template <class Body>
void guarded(Body&& body) {
  try {
    body();
  } catch (...) {
  }
}

void read_output(State& state, int master) {
  std::vector<std::uint8_t> buffer(kPtyReadSize);
  while (true) {
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The master is non-blocking for the writer's sake: wait here for output instead.
      pollfd output{master, POLLIN, 0};
      ::poll(&output, 1, -1);
      continue;
    }
    // Linux reports the end of output (the last holder of the terminal closed it) as EIO.
    if (n <= 0) break;
    take_output(state, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  close_output(state);
}

struct Connection {
  std::shared_ptr<State> state;
  std::shared_ptr<Lifecycle> lifecycle;
  std::string id;
  std::string socket;
};

void serve(const Connection& keeper, Fd stream) {
  struct Slot {
    Lifecycle& lifecycle;
    ~Slot() { lifecycle.connections.fetch_sub(1, std::memory_order_acq_rel); }
  } slot{*keeper.lifecycle};
  State& state = *keeper.state;
  (void)set_timeouts(stream.get(), kRequestTimeout, kRequestTimeout);

  // One deadline for the whole request: a client dripping a byte now and then cannot hold the
  // slot past it.
  auto request =
      protocol::read_message<protocol::Request>(stream.get(), deadline_in(kRequestTimeout));
  protocol::Response response;
  bool stop = false;
  if (!request) {
    response = error_response(io_message(request.error()));
  } else if (auto valid = protocol::validate(*request); !valid) {
    response = error_response(valid.message());
  } else if (auto* subscription = std::get_if<protocol::op::Subscribe>(&request->operation)) {
    subscribe(state, stream.get(), subscription->after, keeper.lifecycle->last_contact);
    return;
  } else {
    stop = std::holds_alternative<protocol::op::Stop>(request->operation);
    response = dispatch(state, keeper.id, std::move(request->operation));
  }
  (void)protocol::write_message(stream.get(), response, deadline_in(kRequestTimeout));
  if (stop) {
    keeper.lifecycle->stopping.store(true, std::memory_order_release);
    wake_accept_loop(keeper.socket);
  }
}

Status accept_loop(int listener, const Connection& keeper) {
  Lifecycle& lifecycle = *keeper.lifecycle;
  // Connections outlive this loop (the process ends right after it), so what they share is
  // never freed.
  auto shared = std::make_shared<const Connection>(keeper);
  AcceptHooks hooks;
  hooks.admit = [shared]() {
    Lifecycle& life = *shared->lifecycle;
    life.last_contact.store(shared->state->now_ms(), std::memory_order_release);
    if (life.stopping.load(std::memory_order_acquire)) return Admission::stop;
    if (life.connections.fetch_add(1, std::memory_order_acq_rel) >= kMaxConnections) {
      life.connections.fetch_sub(1, std::memory_order_acq_rel);
      return Admission::close;
    }
    return Admission::serve;
  };
  hooks.serve = [shared](Fd stream) { guarded([&] { serve(*shared, std::move(stream)); }); };
  if (lifecycle.stopping.load(std::memory_order_acquire)) return {};
  // One thread more than connections served, so that one is always in accept.
  return run_acceptors(listener, std::move(hooks), kMaxConnections + 1);
}

bool socket_file_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

void reap_when_exited(std::shared_ptr<State> state, std::shared_ptr<Lifecycle> lifecycle,
                      std::string socket) {
  const std::uint64_t retention = exited_retention_ms();
  const auto poll = std::chrono::milliseconds(std::clamp<std::uint64_t>(retention / 4, 250, 1000));
  std::thread([state, lifecycle, socket, retention, poll] {
    guarded([&] {
      while (true) {
        std::this_thread::sleep_for(poll);
        if (lifecycle->stopping.load(std::memory_order_acquire)) return;
        if (!state->finished()) continue;
        std::uint64_t now = state->now_ms();
        std::uint64_t contact = lifecycle->last_contact.load(std::memory_order_acquire);
        std::uint64_t idle = now > contact ? now - contact : 0;
        if (!socket_file_exists(socket)) ::_exit(0);
        if (idle >= retention) break;
      }
      lifecycle->stopping.store(true, std::memory_order_release);
      wake_accept_loop(socket);
    });
  }).detach();
}

}  // namespace

Status run_keeper(const KeeperOptions& options) {
  if (options.holds_secrets) QEL_TRY(protocol::close_proc_entries());
  auto path = socket_path(options.state_dir, options.id);
  if (!path) return path.error();
  auto listener = listen_unix(*path);
  if (!listener) return listener.error().context("bind " + *path);
  SocketGuard guard(*path);
  if (::chmod(path->c_str(), 0600) != 0) return Error{os_message(errno)}.context("chmod " + *path);

  ChildSpec spec;
  spec.command = options.command;
  spec.cwd = options.cwd;
  spec.environment = child_environment(current_environment());
  auto child = spawn_child(spec);
  if (!child) return child.error();

  auto random = random_bytes<16>();
  if (!random) return random.error();
  auto state = std::make_shared<State>(child->master.get(), static_cast<std::uint32_t>(child->pid),
                                       core::uuid_v4_hex(*random));
  // The master lives as long as the process: the threads below read, write and resize it. It
  // does not block, so that a program that does not read holds no write beyond its deadline.
  int master = child->master.release();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto process = std::make_shared<ChildProcess>(child->pid, *state);
  try {
    start_screen_thread(state);
    std::thread([state, master] { guarded([&] { read_output(*state, master); }); }).detach();
    start_backlog_writer(state, master);
    std::thread([state, process] { guarded([&] { process->wait(); }); }).detach();
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }

  auto lifecycle = std::make_shared<Lifecycle>();
  try {
    reap_when_exited(state, lifecycle, *path);
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }
  QEL_TRY(accept_loop(listener->get(), Connection{state, lifecycle, options.id, *path}));
  process->hang_up();
  return {};
}

}  // namespace qel::session
