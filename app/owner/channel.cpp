/*
 * Carries one request at a time to a helper process that is started on demand and reused. Once a
 * request is sent, its reply, a failed write, end of file, exit or the timer may end it. Whichever
 * comes first moves pending_ out before running the completion, so a later one finds nothing to
 * finish and the completion may itself call request(). Callbacks check alive_ for a destroyed
 * channel, and helper events also check the generation for a replaced helper. The state has no
 * lock, so calls and callbacks must share one thread.
 */
#include "app/owner/channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/logic/graphemes.h"
#include "app/owner/identifiers.h"

namespace qel::app::owner {

Result<int> open_helper_log(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO at this path. The mode 0600 applies only to a
  // file created here, so an existing one is checked below.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(std::string(TEXT_LOG_OPEN));
  struct stat status {};
  // The mask 077 covers every group and other permission: 0640 leaves 040 and is refused, 0600
  // leaves 0 and passes.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    ::close(fd);
    return fail(std::string(TEXT_LOG_UNSAFE));
  }
  if (auto cut = cut_oversized_log(fd); !cut) {
    ::close(fd);
    return cut.error();
  }
  return fd;
}

Status cut_oversized_log(int fd, std::size_t incoming) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
  // The bound itself is allowed: 1,048,000 bytes held plus 576 incoming makes exactly 1,048,576
  // and is kept, while 577 incoming cuts the log first.
  if (static_cast<std::size_t>(status.st_size) + incoming > LOG_BOUND && ::ftruncate(fd, 0) != 0)
    return fail(std::strerror(errno));
  return {};
}

OwnerChannel::OwnerChannel(Setup setup, HelperLauncher& launcher, Timers& timers)
    : setup_(std::move(setup)), launcher_(launcher), timers_(timers) {}

OwnerChannel::~OwnerChannel() { shutdown(); }

void OwnerChannel::shutdown() {
  if (!helper_) return;
  helper_->close_input();
  if (helper_->running()) helper_->terminate();
}

Result<void> OwnerChannel::start() {
  // A reused helper keeps the configuration it was launched with. An edited file is read only at
  // the next launch.
  if (helper_ && helper_->running() && !terminated_) return {};
  auto configuration = setup_.configuration();
  if (!configuration) return configuration.error();
  owner_home_ = configuration->owner_home;
  buffer_.clear();
  unsent_.clear();
  startup_failure_.reset();
  auto log = open_helper_log(configuration->path.parent_path() / "owner-helper.log");
  if (!log) return log.error();
  // From here on events of the previous helper carry an old generation and are dropped.
  ++generation_;
  helper_.reset();
  terminated_ = false;
  reading_ = true;
  holding_ = false;
  exit_waiting_ = false;
  stray_lines_ = 0;
  std::weak_ptr<int> alive = alive_;
  HelperEvents events;
  events.output = [this, alive](std::uint64_t generation, std::string chunk) {
    if (!alive.expired()) on_output(generation, std::move(chunk));
  };
  events.exited = [this, alive](std::uint64_t generation) {
    if (!alive.expired()) on_exited(generation);
  };
  events.writable = [this, alive](std::uint64_t generation) {
    if (!alive.expired()) on_writable(generation);
  };
  HelperLaunch launch;
  launch.program = setup_.program;
  launch.arguments = {"--config", configuration->path.string()};
  launch.stderr_fd = *log;
  launch.before_log_write = [](int fd, std::size_t incoming) { (void)cut_oversized_log(fd, incoming); };
  launch.generation = generation_;
  auto process = launcher_.launch(launch, std::move(events));
  if (!process) return process.error();
  helper_ = std::move(*process);
  return {};
}

void OwnerChannel::request(const std::string& op, const nlohmann::json& args, Completion done) {
  if (pending_) {
    done(OwnerReply::failure(std::string(TEXT_BUSY)));
    return;
  }
  if (auto started = start(); !started) {
    done(OwnerReply::failure(started.message()));
    return;
  }
  const std::string id = random_uuid(UuidCase::upper);
  std::string line;
  try {
    // Arguments that are not an object become an empty one. "op" and "id" are set last, so they
    // replace any entries of those names in the arguments.
    nlohmann::json object = args.is_object() ? args : nlohmann::json::object();
    object["op"] = op;
    object["id"] = id;
    // dump() escapes line breaks inside strings, so the added one is the only one and marks the
    // end of the request. It throws on text that is not valid UTF-8.
    line = object.dump() + "\n";
  } catch (const nlohmann::json::exception& error) {
    done(OwnerReply::failure(error.what()));
    return;
  }
  // Must be set before the first write, because send_some takes the completion from here when that
  // write fails.
  pending_ = Pending{id, std::move(done)};
  unsent_ = std::move(line);
  if (!send_some()) return;
  if (setup_.status) setup_.status(std::string(TEXT_WAITING));
  std::weak_ptr<int> alive = alive_;
  // The timer is not cancelled when a reply arrives. Comparing ids turns it into a no-op if the
  // request has ended, even when another one is pending by then.
  timers_.after(setup_.timeout, [this, alive, id] {
    if (alive.expired() || !pending_ || pending_->id != id) return;
    terminate_helper();
    fail_pending(std::string(TEXT_TIMEOUT));
  });
}

bool OwnerChannel::send_some() {
  auto written = helper_->write_some(unsent_);
  if (!written) {
    unsent_.clear();
    auto pending = std::exchange(pending_, std::nullopt);
    if (pending) pending->done(OwnerReply::failure(written.message()));
    return false;
  }
  // A pipe may take only part of the line. Of 300 bytes with 100 written, 200 stay in unsent_ and
  // on_writable continues with them.
  unsent_.erase(0, *written);
  if (!unsent_.empty()) helper_->when_writable();
  return true;
}

void OwnerChannel::on_writable(std::uint64_t generation) {
  if (generation != generation_ || !helper_ || !pending_ || unsent_.empty()) return;
  auto written = helper_->write_some(unsent_);
  if (!written) {
    unsent_.clear();
    fail_pending(written.message());
    return;
  }
  unsent_.erase(0, *written);
  if (!unsent_.empty()) helper_->when_writable();
}

void OwnerChannel::terminate_helper() {
  if (!helper_) return;
  // Makes the next start() launch a new helper even if this one is still running.
  terminated_ = true;
  unsent_.clear();
  helper_->terminate();
}

void OwnerChannel::fail_pending(const std::string& message) {
  auto pending = std::exchange(pending_, std::nullopt);
  unsent_.clear();
  if (setup_.status) setup_.status(message);
  if (pending) pending->done(OwnerReply::failure(message));
}

void OwnerChannel::on_output(std::uint64_t generation, std::string chunk) {
  if (generation != generation_ || !helper_ || !reading_) return;
  // An empty chunk stands for end of file. After a start-up failure its message has already been
  // reported, so the disconnect does not replace it.
  if (chunk.empty()) {
    if (!startup_failure_) fail_pending(std::string(TEXT_DISCONNECTED));
    return;
  }
  buffer_ += chunk;
  if (buffer_.size() > REPLY_BOUND) {
    end_unbounded();
    return;
  }
  read_lines(generation);
}

void OwnerChannel::end_unbounded() {
  // This process is read no further: a helper that keeps writing cannot grow the buffer.
  reading_ = false;
  helper_->stop_reading();
  terminate_helper();
  fail_pending(std::string(TEXT_BOUND));
}

void OwnerChannel::read_lines(std::uint64_t generation) {
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    // The byte test comes before each line and start is 0 for the first, so a first line of
    // 100,000 bytes is still handled and then ends the turn. Breaking here skips the loop's
    // increment, which leaves start at the first line not yet handled.
    if (lines == LINES_PER_TURN || start >= BYTES_PER_TURN) break;
    ++lines;
    const std::string line = buffer_.substr(start, end - start);
    const bool awaited = handle_line(line);
    // A completion may have sent a request that launched a new helper with an empty buffer.
    if (generation != generation_) return;
    // Exactly 1,000 stray lines are tolerated; the next one ends the helper. An awaited reply sets
    // the count back to zero in handle_line.
    if (!awaited && ++stray_lines_ > STRAY_LINE_BOUND) {
      end_unbounded();
      return;
    }
  }
  buffer_.erase(0, start);
  if (buffer_.find('\n') != std::string::npos) {
    // The rest waits unread until the main loop has drawn and answered what else is due.
    if (!std::exchange(holding_, true)) helper_->hold_reading();
    std::weak_ptr<int> alive = alive_;
    timers_.soon([this, alive, generation] {
      if (!alive.expired() && generation == generation_ && helper_ && reading_)
        read_lines(generation);
    });
    return;
  }
  if (std::exchange(holding_, false)) helper_->resume_reading();
  // An exit that arrived while lines were held is acted on only now, once no complete line is
  // left.
  if (std::exchange(exit_waiting_, false)) on_exited(generation);
}

bool OwnerChannel::handle_line(const std::string& line) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so noise on the output
  // merely counts as a stray line.
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto event = value.find("event");
  const auto error = value.find("error");
  if (event != value.end() && *event == "startup_failed" && error != value.end() &&
      error->is_string()) {
    startup_failure_ = grapheme_prefix(error->get<std::string>(), STARTUP_FAILURE_LIMIT);
    fail_pending(*startup_failure_);
    return false;
  }
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string() || !pending_ || id->get<std::string>() != pending_->id)
    return false;
  auto pending = std::exchange(pending_, std::nullopt);
  unsent_.clear();
  stray_lines_ = 0;
  const auto ok = value.find("ok");
  const auto result = value.find("result");
  // Success needs both a true "ok" and an object in "result". A reply with "ok" true but no result
  // is reported as a failure.
  if (ok != value.end() && ok->is_boolean() && ok->get<bool>() && result != value.end() &&
      result->is_object()) {
    pending->done(OwnerReply::success(*result));
  } else {
    pending->done(OwnerReply::failure(error != value.end() && error->is_string()
                                          ? error->get<std::string>()
                                          : std::string(TEXT_FAILED)));
  }
  return true;
}

void OwnerChannel::on_exited(std::uint64_t generation) {
  if (generation != generation_ || !helper_) return;
  // Lines it wrote before it ended are read first: its last reply still counts.
  if (holding_ && reading_) {
    exit_waiting_ = true;
    return;
  }
  if (startup_failure_) return;
  fail_pending(std::string(TEXT_STOPPED));
}

}  // namespace qel::app::owner
