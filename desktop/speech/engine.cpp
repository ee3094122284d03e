#include "desktop/speech/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace qel::desktop::speech {
namespace {

// The death signal is tied to the thread that forks, so every engine is forked by this one
// thread, which is never ended.
class Forker {
 public:
  static Forker& instance() {
    static Forker* forker = new Forker();  // never destroyed: its thread outlives main()
    return *forker;
  }

  pid_t start(const std::vector<std::string>& argv) {
    std::packaged_task<pid_t()> task([&argv] { return fork_and_exec(argv); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Forker() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  // The child's exec error travels back through a close-on-exec pipe: nothing arrives when
  // the exec succeeded.
  static pid_t fork_and_exec(const std::vector<std::string>& argv) {
    std::vector<char*> words;
    for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // Its own process group, so that ending the engine ends the programs it started too.
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(report[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::syscall(SYS_close_range, 4, ~0U, 0);
      for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(words[0], words.data(), environ);
      int error = errno;
      (void)::write(3, &error, sizeof error);
      ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return -1;
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

// The whole group: an engine's helpers would otherwise live on. The group's id stays the
// engine's until it is reaped, so it names no one else.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Set by end_engines and never cleared. The eventfd wakes the waits at once; the flag alone
// would end them within a second of polling.
std::atomic<bool> stopping{false};

int stop_notice() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// The request's connection while the engine runs. The client's end of stream alone does not
// say that it has gone: HTTP/1.1 lets a client shut down its sending side and still wait for
// the reply. So once that end is seen, an interim "102 Processing" reply goes out now and then:
// a client that has closed its socket answers it with a reset, which the wait sees as a
// hang-up; one that still reads takes it and waits on for the final reply. An HTTP/1.0 client
// may not be sent an interim reply, so its end of stream is taken as its going.
class ClientWatch {
 public:
  explicit ClientWatch(ClientConnection client) : client_(client) {}

  bool watched() const { return client_.fd >= 0; }
  short events() const { return half_closed_ ? 0 : POLLRDHUP; }

  // After a poll (or its time-out) with the client's `revents`: true when the client is gone.
  bool gone(short revents) {
    if (revents & (POLLERR | POLLHUP)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!half_closed_ && (revents & POLLRDHUP)) {
      if (!client_.interim_replies) return true;
      half_closed_ = true;
      next_probe_ = now;
    }
    if (!half_closed_ || now < next_probe_) return false;
    next_probe_ = now + PROBE_EVERY;
    return !probe();
  }

 private:
  static constexpr auto PROBE_EVERY = std::chrono::seconds(5);
  static constexpr std::string_view PROCESSING = "HTTP/1.1 102 Processing\r\n\r\n";

  // False when the write fails: the connection is gone. Nothing but interim replies has been
  // written since the request came, so the send buffer has room; a full one means the client
  // reads nothing, and it is asked again at the next probe.
  bool probe() const {
    ssize_t sent;
    do {
      sent = ::send(client_.fd, PROCESSING.data(), PROCESSING.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(PROCESSING.size())) return true;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Part of a line went out: no reply can follow it, so the connection ends.
    if (sent > 0) ::shutdown(client_.fd, SHUT_RDWR);
    return false;
  }

  ClientConnection client_;
  bool half_closed_ = false;
  std::chrono::steady_clock::time_point next_probe_{};
};

}  // namespace

void end_engines() {
  stopping.store(true);
  std::uint64_t one = 1;
  (void)::write(stop_notice(), &one, sizeof one);
}

EngineOutcome run_engine(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         ClientConnection client) {
  if (argv.empty()) return EngineOutcome::could_not_start;
  if (stopping.load()) return EngineOutcome::stopped;
  const pid_t pid = Forker::instance().start(argv);
  if (pid < 0) return EngineOutcome::could_not_start;
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exited < 0) {
    kill_and_reap(pid);
    return EngineOutcome::could_not_start;
  }
  ClientWatch watch(client);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  EngineOutcome outcome = EngineOutcome::timed_out;
  for (;;) {
    if (stopping.load()) {
      outcome = EngineOutcome::stopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watched[3] = {
        {exited, POLLIN, 0}, {stop_notice(), POLLIN, 0}, {client.fd, watch.events(), 0}};
    int ready = ::poll(watched, watch.watched() ? 3 : 2,
                       static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (watched[0].revents) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(exited);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? EngineOutcome::succeeded
                                                           : EngineOutcome::failed;
    }
    if (watch.watched() && watch.gone(watched[2].revents)) {
      outcome = EngineOutcome::abandoned;
      break;
    }
  }
  kill_and_reap(pid);
  ::close(exited);
  return outcome;
}

}  // namespace qel::desktop::speech
