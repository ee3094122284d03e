// PtyWriter::write_as_typed: the keeper sees what a person at the terminal sees before the next
// key. The terminal's settings say which keys signal (read through the master, which answers
// for its terminal), a descriptor of the terminal's own side says how much input the program has
// not read yet, and the process table says whether the terminal's foreground program sleeps,
// that is, waits for input, once nothing is left unread.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "session/pty.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLookAgain{2};
// How long a program that took an interrupt key waits for input before the next key goes: a
// person's next key comes no sooner, and a program that drops its unread input for the key
// (reading what comes for a short while and dropping that too) is done by then.
constexpr std::chrono::milliseconds kTookTheKey{50};

// The terminal's interrupt, quit and suspend keys, and whether they signal its program. A program
// that turns signals off often reads them as its own interrupt, and drops what it has not yet
// handled of its input when it reads one.
struct InterruptKeys {
  std::string bytes;
  bool signal = false;
  bool flushes = false;  // a signal discards the terminal's unread input
};

InterruptKeys interrupt_keys(int master) {
  termios settings{};
  InterruptKeys keys;
  if (::tcgetattr(master, &settings) != 0) return keys;
  keys.signal = (settings.c_lflag & ISIG) != 0;
  keys.flushes = keys.signal && (settings.c_lflag & NOFLSH) == 0;
  for (int key : {VINTR, VQUIT, VSUSP}) {
    if (settings.c_cc[key] != _POSIX_VDISABLE)
      keys.bytes.push_back(static_cast<char>(settings.c_cc[key]));
  }
  return keys;
}

// Bytes that the program can read and has not read yet. In line mode a line counts only once it
// is complete, as the program cannot read it before. Asking the terminal's side to be polled
// first makes it take in what was written to the master and not handled yet.
int unread(int terminal) {
  pollfd handled{terminal, POLLIN, 0};
  ::poll(&handled, 1, 0);
  int count = 0;
  if (::ioctl(terminal, FIONREAD, &count) != 0) return 0;
  return count;
}

// The terminal's foreground program sleeps (waits for input, a child or a signal) rather than
// runs; a terminal without a foreground program has nobody to wait for.
bool foreground_sleeps(int master) {
  const pid_t group = ::tcgetpgrp(master);
  if (group <= 0) return true;
  std::ifstream stat("/proc/" + std::to_string(group) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Waits until the program has read every byte written and has waited for input again for
// `quiet`; false when `give_up` came first. `written_out` writes what it can of the writer's
// backlog and says whether all of it has gone: the program cannot read what has not.
template <class WrittenOut>
bool settled(int master, int terminal, steady_clock::time_point give_up, WrittenOut&& written_out,
             std::chrono::milliseconds quiet = {}) {
  std::optional<steady_clock::time_point> waiting_since;
  while (true) {
    const auto now = steady_clock::now();
    if (written_out() && unread(terminal) == 0 && foreground_sleeps(master)) {
      if (!waiting_since) waiting_since = now;
      if (now - *waiting_since >= quiet) return true;
    } else {
      waiting_since.reset();
    }
    if (now >= give_up) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
}

}  // namespace

Result<PtyWriter::Delivery> PtyWriter::write_as_typed(std::span<const std::uint8_t> data,
                                                      steady_clock::time_point give_up) {
  Fd terminal;
  const auto see = [&] {
    if (!terminal.valid()) terminal.reset(::ioctl(fd_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    return terminal.valid();
  };
  const auto written_out = [&] {
    const auto drained = drain(steady_clock::now());
    return drained && *drained;
  };
  const auto is_key = [](const InterruptKeys& keys, std::uint8_t byte) {
    return keys.bytes.find(static_cast<char>(byte)) != std::string::npos;
  };

  if (backlogged()) {
    const InterruptKeys keys = interrupt_keys(fd_);
    if (!data.empty() && keys.flushes && is_key(keys, data[0]) && see()) {
      // The key would discard all of it unread once its turn came: it goes now instead.
      drop_backlog();
      ::tcflush(terminal.get(), TCIFLUSH);
    } else {
      const auto drained = drain(give_up);
      if (!drained) return drained.error();
      if (!*drained) return Delivery::not_read;
    }
  }

  bool taken = false;  // an interrupt key of these bytes has gone to the program
  std::size_t at = 0;
  while (at < data.size()) {
    const InterruptKeys keys = interrupt_keys(fd_);
    const auto rest = data.subspan(at);
    const auto key = std::find_if(rest.begin(), rest.end(),
                                  [&](std::uint8_t byte) { return is_key(keys, byte); });
    if (key == rest.end()) break;
    const std::size_t before = static_cast<std::size_t>(key - rest.begin());
    if (!see()) {
      // Nothing tells when the program has read: a signal among other keys is refused before
      // anything is written, other keys go as they are.
      if (keys.signal && before > 0 && !taken) return Delivery::not_read;
      break;
    }
    if (before > 0) {
      QEL_TRY(put(rest.first(before), give_up));
      // Reading is in order: while exactly these bytes are unread or not yet written, the
      // program has read none of them and all that came before them, and discarding them costs
      // nothing else.
      if (!settled(fd_, terminal.get(), give_up, written_out) && keys.signal && !taken &&
          static_cast<std::size_t>(unread(terminal.get())) + backlog_size() == before) {
        drop_backlog();
        ::tcflush(terminal.get(), TCIFLUSH);
        return Delivery::not_read;
      }
    }
    QEL_TRY(put(rest.subspan(before, 1), give_up));
    taken = true;
    at += before + 1;
    if (at < data.size()) (void)settled(fd_, terminal.get(), give_up, written_out, kTookTheKey);
  }
  const auto went = put(data.subspan(at), give_up);
  if (!went) return went.error();
  if (at == 0 && *went == 0 && !data.empty()) {
    // The terminal took nothing of it: the program has read nothing and gets none of it.
    drop_backlog();
    return Delivery::not_read;
  }
  return Delivery::written;
}

}  // namespace qel::session
