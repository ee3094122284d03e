/*
 * Runs the script as a child process and pairs a blocking writer with a detached reader thread. A
 * call writes its request to the child's input and waits on the reply queue, which the thread
 * fills from the child's output. The queue is shared by both sides, so it outlives whichever ends
 * first.
 */
#include "desktop/iterm/iterm_bridge.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "desktop/iterm/reply_queue.h"
#include "desktop/process/line_reader.h"
#include "desktop/process/spawn.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {

namespace {

// A reply line has no bound of its own; one this long ends the output like a read error.
constexpr std::size_t REPLY_LINE_LIMIT = 2 * 1024 * 1024;

// Owns stdout_fd and closes it at the end. The thread is detached, so it holds its own reference
// to the queue and touches nothing of the Bridge.
void read_replies(int stdout_fd, std::shared_ptr<ReplyQueue> replies) {
  LineReader reader(stdout_fd, REPLY_LINE_LIMIT);
  std::string line;
  while (reader.next(line)) {
    if (!valid_utf8(line)) break;
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Parsing without exceptions matters here, since one escaping the thread would end the
    // process. A line that is not JSON is skipped and answers no request.
    if (value.is_discarded()) continue;
    if (!replies->put(std::move(value))) break;
  }
  ::close(stdout_fd);
  // Wakes a waiting call at once instead of letting it run to its time limit.
  replies->close_producer();
}

// Loops because a pipe may accept just part of the data; an interrupted write is tried again.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

Result<Bridge> Bridge::start(const std::filesystem::path& interpreter,
                             const std::filesystem::path& script) {
  auto child = spawn({.argv = {interpreter.string(), "-u", script.string()},
                      .stdin_mode = Stdio::pipe,
                      .stdout_mode = Stdio::pipe,
                      .stderr_mode = Stdio::null});
  if (!child) return child.error();
  auto replies = std::make_shared<ReplyQueue>(2);
  std::thread(read_replies, child->stdout_fd, replies).detach();
  return Bridge(child->pid, child->stdin_fd, std::move(replies));
}

Bridge::Bridge(pid_t child, int stdin_fd, std::shared_ptr<ReplyQueue> replies)
    : child_(child), stdin_fd_(stdin_fd), replies_(std::move(replies)) {}

// The source is left with -1 and a null queue, so its destructor neither kills the child nor
// closes the descriptor now held here.
Bridge::Bridge(Bridge&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      replies_(std::move(other.replies_)) {}

Bridge& Bridge::operator=(Bridge&& other) noexcept {
  if (this != &other) {
    discard();
    child_ = std::exchange(other.child_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    replies_ = std::move(other.replies_);
  }
  return *this;
}

Bridge::~Bridge() { discard(); }

void Bridge::discard() noexcept {
  // The guard matters: kill() with -1 or 0 would signal many processes. Killing comes before the
  // wait, which might otherwise block on a running script.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    wait_child(child_);
    child_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (replies_) {
    // Releases a reader thread blocked on a full queue, whose next put then fails.
    replies_->close_consumer();
    replies_.reset();
  }
}

Result<nlohmann::json> Bridge::call(const nlohmann::ordered_json& request,
                                    std::chrono::milliseconds limit) {
  if (stdin_fd_ < 0 || !replies_) return fail("bridge discarded");
  // main ignores SIGPIPE, so writing to a script that has exited fails here instead of ending the
  // service.
  if (!write_all(stdin_fd_, request.dump() + "\n")) return fail("bridge write failed");
  nlohmann::json reply;
  switch (replies_->take(reply, limit)) {
    case ReplyQueue::Take::value:
      return reply;
    case ReplyQueue::Take::timed_out:
      // The late reply may still be queued afterwards and would then answer the next request, so
      // the bridge must not be used again.
      return fail("bridge timed out");
    case ReplyQueue::Take::closed:
      break;
  }
  return fail("bridge output ended");
}

}  // namespace qel::desktop
