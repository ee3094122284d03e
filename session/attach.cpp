#include "session/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/controller.h"
#include "protocol/codec.h"
#include "session/client.h"
#include "session/handoff_payload.h"
#include "session/keys.h"
#include "session/mouse_reports.h"
#include "session/raw_mode.h"
#include "session/session_size.h"
#include "session/stale_socket.h"
#include "session/state_dir.h"
#include "session/terminal_modes.h"
#include "session/typed_input.h"
#include "session/unix_socket.h"
#include "session/write_all.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;

constexpr int kTerminalIn = 0;
constexpr int kTerminalOut = 1;
constexpr int kTerminalErr = 2;
// How long a pass waits for a terminal event before it polls the keeper for output again.
constexpr int kEventWaitMs = 25;
// How much typed input is held at most; beyond it, the terminal keeps the rest.
constexpr std::size_t kMostTyped = 1024 * 1024;

// An event of the user's terminal: a key press or other report, a new window size, or a signal
// that ends the attach (the window closed, a termination request).
struct Resized {};
struct Ended {
  int signal = 0;
};
using Event = std::variant<TerminalEvent, Resized, Ended>;

class TerminalEvents {
 public:
  TerminalEvents(SignalPipe& resize, SignalPipe& ending) : resize_(resize), ending_(ending) {}

  // Waits up to `wait_ms` for one event; nothing when none came.
  Result<std::optional<Event>> next(int wait_ms) {
    if (auto event = decoder_.next(false)) return std::optional<Event>(*event);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      pollfd fds[3] = {
          {ending_.fd(), POLLIN, 0}, {resize_.fd(), POLLIN, 0}, {kTerminalIn, POLLIN, 0}};
      int ready = ::poll(fds, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Error{os_message(errno)};
      }
      if (ready == 0) {
        // Quiet input: a lone ESC is the Escape key, not the start of a sequence (not told
        // without a wait: the rest of a sequence may be on its way).
        if (wait_ms > 0 && decoder_.has_pending()) {
          if (auto event = decoder_.next(true)) return std::optional<Event>(*event);
        }
        return std::optional<Event>();
      }
      if (fds[0].revents != 0) return std::optional<Event>(Ended{ending_.drain()});
      if (fds[1].revents != 0) {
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
  SignalPipe& resize_;
  SignalPipe& ending_;
  KeyDecoder decoder_;
};

Error ended_by(int signal) {
  switch (signal) {
    case SIGHUP:
      return fail("attach ended: the terminal hung up");
    case SIGINT:
      return fail("attach ended: interrupted");
    default:
      return fail("attach ended: terminated");
  }
}

// A failed exchange with the keeper, told as the session's end when its socket has gone or
// nothing listens on it any more. A keeper that is stopping may fail the exchange a moment before
// it removes its socket, so the socket is given a short while to go.
Error unless_gone(const std::string& state_dir, const std::string& id, Error error,
                  const std::string& gone) {
  constexpr int kLooks = 20;
  constexpr auto kLookInterval = std::chrono::milliseconds(50);
  auto path = socket_path(state_dir, id);
  if (!path) return error;
  for (int look = 0; look < kLooks; ++look) {
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0 && errno == ENOENT) return fail(gone);
    if (nobody_listens(*path)) return fail(gone);  // a keeper that was killed
    std::this_thread::sleep_for(kLookInterval);
  }
  return error;
}

Error session_ended(const std::string& state_dir, const std::string& id, Error error) {
  return unless_gone(state_dir, id, std::move(error), "session " + id + " has ended");
}

Result<protocol::Response> call_attached(const std::string& state_dir, const std::string& id,
                                         protocol::Operation operation) {
  auto answer = call(state_dir, id, std::move(operation));
  if (!answer) return session_ended(state_dir, id, answer.error());
  return answer;
}

Status resize_to_terminal(const std::string& state_dir, const std::string& id,
                          std::uint64_t generation, SessionSize& session_size) {
  auto window = terminal_size(kTerminalIn);
  if (!window) window = terminal_size(kTerminalOut);
  if (!window) return window.error();
  std::string note;
  TerminalSize size = session_size.fit(*window, note);
  if (!note.empty()) (void)write_all(kTerminalErr, note);
  auto answer =
      call_attached(state_dir, id, protocol::op::Resize{generation, size.cols, size.rows});
  if (!answer) return answer.error();
  return ensure_ack(*answer);
}

// The end of the session's output from `cursor` on, read past without showing it; `seen`
// follows the modes it sets. A session whose output never pauses is taken where it stands
// after a few times the history's size.
Result<std::uint64_t> end_of_output(const std::string& state_dir, const std::string& id,
                                    std::uint64_t cursor, TerminalModes& seen) {
  constexpr int kMostReads = 256;
  for (int reads = 0; reads < kMostReads; ++reads) {
    auto answer = call_attached(state_dir, id, protocol::op::Read{cursor});
    if (!answer) return answer.error();
    auto* output = std::get_if<protocol::response::Output>(&*answer);
    if (output == nullptr) return fail("read failed: " + protocol::render(*answer));
    if (output->data.empty()) return output->next;
    seen.follow(
        std::string_view(reinterpret_cast<const char*>(output->data.data()), output->data.size()));
    cursor = output->next;
  }
  return cursor;
}

// The keeper's screen drawn on the user's terminal, for output whose start the history no longer
// holds: replaying what is left would draw over a picture that is not there. Returns the output
// position the picture stands for, from which the attach follows the output. The screen is
// taken between two looks at the end of the output that agree, so that no output falls between
// the picture and what follows it (tried a few times; a session that never pauses is followed
// from the last look). The modes that the output still held turns on (the alternate screen, the
// mouse, bracketed paste and so on) are turned on around the picture; those turned on before
// the history's start are not known.
Result<std::uint64_t> draw_keeper_screen(const std::string& state_dir, const std::string& id,
                                         std::uint64_t cursor, TerminalModes& modes) {
  constexpr int kAttempts = 5;
  TerminalModes seen;
  std::optional<protocol::response::Screen> screen;
  auto end = end_of_output(state_dir, id, cursor, seen);
  if (!end) return end.error();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto answer = call_attached(state_dir, id, protocol::op::Screen{});
    if (!answer) return answer.error();
    auto* picture = std::get_if<protocol::response::Screen>(&*answer);
    if (picture == nullptr) return fail("read failed: " + protocol::render(*answer));
    screen = *picture;
    auto after = end_of_output(state_dir, id, *end, seen);
    if (!after) return after.error();
    bool still = *after == *end;
    end = *after;
    if (still) break;
  }
  std::string drawing = seen.enter_screen() + "\x1b[0m\x1b[H\x1b[2J";
  for (std::size_t row = 0; row < screen->lines.size(); ++row) {
    drawing += "\x1b[" + std::to_string(row + 1) + ";1H" + screen->lines[row];
  }
  drawing += "\x1b[" + std::to_string(screen->cursor_row + 1) + ";" +
             std::to_string(screen->cursor_col + 1) + "H";
  drawing += seen.enter_other_modes();
  modes.follow(drawing);
  QEL_TRY(write_all(kTerminalOut, drawing));
  return *end;
}

// Puts back, on every way out of the attach, what the session turned on in the terminal.
class ModesRestore {
 public:
  explicit ModesRestore(const TerminalModes& modes) : modes_(modes) {}
  ~ModesRestore() { (void)write_all(kTerminalOut, modes_.restore()); }
  ModesRestore(const ModesRestore&) = delete;
  ModesRestore& operator=(const ModesRestore&) = delete;

 private:
  const TerminalModes& modes_;
};

Status interact(const std::string& state_dir, const std::string& id, std::uint64_t generation,
                SignalPipe& ending, TypedInput& typed) {
  TerminalModes modes;
  ModesRestore restore(modes);
  auto resize = SignalPipe::install({SIGWINCH});
  if (!resize) return resize.error();
  SessionSize session_size;
  QEL_TRY(resize_to_terminal(state_dir, id, generation, session_size));

  TerminalEvents events(**resize, ending);
  MouseForwarder mouse;
  std::uint64_t cursor = 0;
  std::uint64_t sequence = 0;
  bool bracketed_paste = false;  // of the paste under way
  const KeeperCall keeper = [&](protocol::Operation operation) {
    return call_attached(state_dir, id, std::move(operation));
  };
  bool taking = false;  // events are arriving: all of them are taken before output is read
  bool held = false;    // the keeper did not take the last input: its program does not read
  for (;;) {
    if (!taking) {
      auto answer = call_attached(state_dir, id, protocol::op::Read{cursor});
      if (!answer) return answer.error();
      auto* output = std::get_if<protocol::response::Output>(&*answer);
      if (output == nullptr) return fail("read failed: " + protocol::render(*answer));
      if (output->gap) {
        auto drawn = draw_keeper_screen(state_dir, id, cursor, modes);
        if (!drawn) return drawn.error();
        cursor = *drawn;
        continue;
      }
      std::string_view data(reinterpret_cast<const char*>(output->data.data()),
                            output->data.size());
      modes.follow(data);
      QEL_TRY(write_all(kTerminalOut, data));
      cursor = output->next;
      if (output->exited && output->data.empty()) return {};
    }

    // Keys that arrived together go in one input: events are taken without a wait until none
    // is left (or a great deal waits), then the next input goes.
    auto event = events.next(taking || (!typed.empty() && !held) ? 0 : kEventWaitMs);
    if (!event) return event.error();
    taking = *event && typed.size() < kMostTyped;
    if (!taking && !typed.empty()) {
      auto refused = send_next(keeper, generation, sequence, typed);
      if (!refused) return refused.error();
      held = *refused;
    }
    if (!*event) continue;
    if (auto* end = std::get_if<Ended>(&**event)) return ended_by(end->signal);
    if (std::holds_alternative<Resized>(**event)) {
      QEL_TRY(resize_to_terminal(state_dir, id, generation, session_size));
      continue;
    }
    const auto& reported = std::get<TerminalEvent>(**event);
    if (auto* paste = std::get_if<Paste>(&reported)) {
      if (paste->begins) bracketed_paste = modes.bracketed_paste();
      typed.add(encode_paste(*paste, bracketed_paste));
      continue;
    }
    if (auto* report = std::get_if<MouseReport>(&reported)) {
      auto size = session_size.current();
      typed.add(mouse.forward(*report, mouse_request(modes), size.cols, size.rows));
      continue;
    }
    auto* key = std::get_if<KeyPress>(&reported);
    if (key == nullptr) continue;
    if (is_detach_key(*key)) return send_waiting(keeper, generation, sequence, typed);
    typed.add(encode_key(
        *key, modes.application_cursor_keys() ? CursorKeys::application : CursorKeys::normal));
  }
}

// Whatever ends the attach while typed input has not gone, or by a failure, what the terminal
// still holds for the session is discarded, so that no shell reads it afterwards, and the count
// of bytes not sent is told (with a failure's message, or on its own line).
Status interactive(const std::string& state_dir, const std::string& id, std::uint64_t generation,
                   SignalPipe& ending) {
  auto raw = RawMode::enter(kTerminalIn);
  if (!raw) return raw.error();
  TypedInput typed;
  Status outcome = interact(state_dir, id, generation, ending, typed);
  if (outcome && typed.empty()) return outcome;
  const std::size_t unsent = typed.size() + discard_terminal_input(kTerminalIn);
  if (!outcome) return fail(outcome.message() + not_sent_note(unsent));
  if (unsent > 0) (void)write_all(2, std::to_string(unsent) + " typed bytes not sent\r\n");
  return outcome;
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
  if (!::isatty(kTerminalIn)) return fail("attach needs a terminal");
  // From before the lease is taken until it is given back, a hangup or termination ends the
  // attach through its way out instead of ending the process.
  auto ending = SignalPipe::install({SIGHUP, SIGTERM, SIGINT});
  if (!ending) return ending.error();
  auto answer = call(state_dir, id, std::move(take));
  if (!answer) return unless_gone(state_dir, id, answer.error(), "no session " + id);
  auto* lease = std::get_if<protocol::response::Lease>(&*answer);
  if (lease == nullptr) {
    std::string refusal = "cannot take control: " + protocol::render(*answer);
    auto* error = std::get_if<protocol::response::Error>(&*answer);
    if (error != nullptr && error->message == core::kAlreadyControlled) {
      refusal += "; another client holds it: attach with --takeover to take it over";
    }
    return fail(refusal);
  }

  // The loop restores the terminal before it returns; the lease goes back afterwards.
  Status outcome = interactive(state_dir, id, lease->generation, **ending);
  [[maybe_unused]] auto released = call(state_dir, id, protocol::op::Release{lease->generation});
  return outcome;
}

}  // namespace qel::session
