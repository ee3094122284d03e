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
#include <string>
#include <thread>

#include "session/pty.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLookAgain{2};

// The bytes of the keys that make the terminal signal its foreground program, none while
// signals are off.
std::string signal_keys(int master) {
  termios settings{};
  std::string keys;
  if (::tcgetattr(master, &settings) != 0 || (settings.c_lflag & ISIG) == 0) return keys;
  for (int key : {VINTR, VQUIT, VSUSP}) {
    if (settings.c_cc[key] != _POSIX_VDISABLE)
      keys.push_back(static_cast<char>(settings.c_cc[key]));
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

// Waits until the program has read every byte written and waits for input again; false when
// `give_up` came first.
bool settled(int master, int terminal, steady_clock::time_point give_up) {
  while (true) {
    if (unread(terminal) == 0 && foreground_sleeps(master)) return true;
    if (steady_clock::now() >= give_up) return false;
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
  bool taken = false;  // a signal key of these bytes has gone to the program
  std::size_t at = 0;
  while (at < data.size()) {
    const std::string keys = signal_keys(fd_);
    const auto rest = data.subspan(at);
    const auto key = std::find_if(rest.begin(), rest.end(), [&](std::uint8_t byte) {
      return keys.find(static_cast<char>(byte)) != std::string::npos;
    });
    if (key == rest.end()) break;
    const std::size_t before = static_cast<std::size_t>(key - rest.begin());
    if (before > 0) {
      if (!see() && !taken) return Delivery::not_read;  // nothing written, nothing to discard
      QEL_TRY(write_all(rest.first(before)));
      if (terminal.valid() && !settled(fd_, terminal.get(), give_up) && !taken &&
          unread(terminal.get()) > 0) {
        ::tcflush(terminal.get(), TCIFLUSH);
        return Delivery::not_read;
      }
    }
    QEL_TRY(write_all(rest.subspan(before, 1)));
    taken = true;
    at += before + 1;
    if (at < data.size() && see()) (void)settled(fd_, terminal.get(), give_up);
  }
  QEL_TRY(write_all(data.subspan(at)));
  return Delivery::written;
}

}  // namespace qel::session
