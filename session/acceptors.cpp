#include "session/acceptors.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace qel::session {
namespace {

constexpr std::chrono::milliseconds kAcceptRetry{10};

// Errors of the listening socket itself end the keeper; everything else (an aborted
// connection, running out of descriptors or memory for a moment) is waited out.
enum class AcceptFailure { retry, pause, fatal };
AcceptFailure classify_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return AcceptFailure::retry;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return AcceptFailure::fatal;
    default:
      return AcceptFailure::pause;
  }
}

// Shared by the accepting threads and the caller of run_acceptors, which waits for the end.
// Never freed: threads may still be blocked in accept when the caller returns.
class Acceptors {
 public:
  Acceptors(int listener, AcceptHooks hooks, std::size_t max_threads)
      : listener_(listener), hooks_(std::move(hooks)), max_threads_(max_threads) {}

  Status run() {
    std::unique_lock lock(mutex_);
    if (!start_thread(lock)) return Error{"cannot start a connection thread"};
    ended_.wait(lock, [&] { return over_; });
    if (failure_) return *failure_;
    return {};
  }

 private:
  // Called with the lock held.
  bool start_thread(std::unique_lock<std::mutex>&) {
    if (threads_ >= max_threads_) return false;
    try {
      std::thread([this] { accept_and_serve(); }).detach();
    } catch (...) {
      return false;
    }
    ++threads_;
    ++waiting_;  // counted from its start, so no second thread is started for the same need
    return true;
  }

  void end(std::unique_lock<std::mutex>&, std::optional<Error> failure) {
    if (!over_) failure_ = std::move(failure);
    over_ = true;
    ended_.notify_all();
  }

  void accept_and_serve() {
    std::unique_lock lock(mutex_);
    while (!over_) {
      lock.unlock();
      Fd stream(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      const int error = errno;
      if (!stream.valid()) {
        switch (classify_accept_error(error)) {
          case AcceptFailure::retry:
            lock.lock();
            continue;
          case AcceptFailure::pause:
            std::this_thread::sleep_for(kAcceptRetry);
            lock.lock();
            continue;
          case AcceptFailure::fatal:
            lock.lock();
            end(lock, Error{os_message(error)}.context("accept"));
            return;
        }
      }
      Admission admission = Admission::close;
      try {
        admission = hooks_.admit();
      } catch (...) {
      }
      lock.lock();
      if (admission == Admission::stop) {
        end(lock, std::nullopt);
        return;
      }
      if (admission != Admission::serve || over_) continue;  // closed unread
      --waiting_;
      // The last thread in accept takes this connection: another takes its place.
      if (waiting_ == 0) (void)start_thread(lock);
      lock.unlock();
      try {
        hooks_.serve(std::move(stream));
      } catch (...) {
      }
      lock.lock();
      ++waiting_;
    }
  }

  const int listener_;
  const AcceptHooks hooks_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;  // threads in accept, or about to be
  bool over_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Status run_acceptors(int listener, AcceptHooks hooks, std::size_t max_threads) {
  // Leaked on purpose: threads blocked in accept outlive this call.
  auto* acceptors = new Acceptors(listener, std::move(hooks), max_threads);
  return acceptors->run();
}

}  // namespace qel::session
