#include "session/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "protocol/codec.h"
#include "session/client.h"
#include "session/handoff_payload.h"
#include "session/keys.h"
#include "session/raw_mode.h"
#include "session/unix_socket.h"
#include "session/write_all.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

constexpr int kTerminalIn = 0;
constexpr int kTerminalOut = 1;
// How long a pass waits for a terminal event before it polls the keeper for output again.
constexpr int kEventWaitMs = 25;

// An event of the user's terminal: a key press or other report, or a new window size.
struct Resized {};
using Event = std::variant<TerminalEvent, Resized>;

class TerminalEvents {
 public:
  explicit TerminalEvents(ResizeSignal& resize) : resize_(resize) {}

  // Waits up to `wait_ms` for one event; nothing when none came.
  Result<std::optional<Event>> next(int wait_ms) {
    if (auto event = decoder_.next(false)) return std::optional<Event>(*event);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      pollfd fds[2] = {{resize_.fd(), POLLIN, 0}, {kTerminalIn, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Error{os_message(errno)};
      }
      if (ready == 0) {
        // Quiet input: a lone ESC is the Escape key, not the start of a sequence.
        if (decoder_.has_pending()) {
          if (auto event = decoder_.next(true)) return std::optional<Event>(*event);
        }
        return std::optional<Event>();
      }
      if (fds[0].revents != 0) {
        resize_.drain();
        return std::optional<Event>(Resized{});
      }
      char buffer[4096];
      ssize_t n = ::read(kTerminalIn, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error{os_message(errno)};
      }
      if (n == 0) return fail("the terminal's input ended");
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (auto event = decoder_.next(false)) return std::optional<Event>(*event);
      // An unfinished sequence: give the rest of it the same short wait.
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
    }
  }

 private:
  ResizeSignal& resize_;
  KeyDecoder decoder_;
};

Status resize_to_terminal(const std::string& state_dir, const std::string& id,
                          std::uint64_t generation) {
  auto size = terminal_size(kTerminalIn);
  if (!size) size = terminal_size(kTerminalOut);
  if (!size) return size.error();
  auto answer = call(state_dir, id, protocol::op::Resize{generation, size->cols, size->rows});
  if (!answer) return answer.error();
  return ensure_ack(*answer);
}

Status interactive(const std::string& state_dir, const std::string& id, std::uint64_t generation) {
  auto raw = RawMode::enter(kTerminalIn);
  if (!raw) return raw.error();
  auto resize = ResizeSignal::install();
  if (!resize) return resize.error();
  QEL_TRY(resize_to_terminal(state_dir, id, generation));

  TerminalEvents events(**resize);
  std::uint64_t cursor = 0;
  std::uint64_t sequence = 0;
  for (;;) {
    auto answer = call(state_dir, id, protocol::op::Read{cursor});
    if (!answer) return answer.error();
    auto* output = std::get_if<protocol::response::Output>(&*answer);
    if (output == nullptr) return fail("read failed: " + protocol::render(*answer));
    if (output->gap) QEL_TRY(write_all(kTerminalOut, kHistoryTruncated));
    QEL_TRY(write_all(
        kTerminalOut,
        std::string_view(reinterpret_cast<const char*>(output->data.data()), output->data.size())));
    cursor = output->next;
    if (output->exited && output->data.empty()) return {};

    auto event = events.next(kEventWaitMs);
    if (!event) return event.error();
    if (!*event) continue;
    if (std::holds_alternative<Resized>(**event)) {
      QEL_TRY(resize_to_terminal(state_dir, id, generation));
      continue;
    }
    auto* key = std::get_if<KeyPress>(&std::get<TerminalEvent>(**event));
    if (key == nullptr) continue;
    if (is_detach_key(*key)) return {};
    auto bytes = encode_key(*key);
    if (bytes.empty()) continue;
    ++sequence;
    auto acknowledged = call(state_dir, id, protocol::op::Input{generation, sequence, bytes});
    if (!acknowledged) return acknowledged.error();
    QEL_TRY(ensure_ack(*acknowledged));
  }
}

}  // namespace

Status ensure_ack(const protocol::Response& response) {
  if (std::holds_alternative<protocol::response::Ack>(response)) return {};
  return fail("operation not acknowledged; inspect before retrying: " + protocol::render(response));
}

Result<std::string> read_handoff_file(const std::string& path, const std::string& id) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error{os_message(errno)};
  std::string content;
  char buffer[kHandoffFileLimit + 1];
  while (content.size() <= kHandoffFileLimit) {
    ssize_t n = ::read(file.get(), buffer, kHandoffFileLimit + 1 - content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_message(errno)};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return handoff_ticket_from_file(content, id);
}

Status attach(const std::string& state_dir, const std::string& id, bool takeover,
              const std::optional<std::string>& handoff_file) {
  protocol::Operation take = protocol::op::Acquire{takeover};
  if (handoff_file) {
    auto ticket = read_handoff_file(*handoff_file, id);
    if (!ticket) return ticket.error();
    take = protocol::op::AcceptHandoff{*ticket};
  }
  auto answer = call(state_dir, id, std::move(take));
  if (!answer) return answer.error();
  auto* lease = std::get_if<protocol::response::Lease>(&*answer);
  if (lease == nullptr) return fail("cannot take control: " + protocol::render(*answer));

  // The loop restores the terminal before it returns; the lease goes back afterwards.
  Status outcome = interactive(state_dir, id, lease->generation);
  [[maybe_unused]] auto released = call(state_dir, id, protocol::op::Release{lease->generation});
  return outcome;
}

}  // namespace qel::session
