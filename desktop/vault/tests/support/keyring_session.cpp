/*
 * Runs a keyring daemon on a bus of its own in a forked child and keeps two pipes to it: closing
 * one ends the session, the other brings back the bus address. The constructor waits until an
 * address line has come, the pipe has ended or 20 seconds are over; a failed start shows only as
 * an empty address_. After that, run() reaches the bus through address_, while the queries read
 * files under root_. The destructor asks the session to end by closing its pipe and uses force
 * only on what stays.
 */
#include "desktop/vault/tests/support/keyring_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "desktop/tests/support/process_ending.h"

namespace qel::desktop::vault::testing {

KeyringSession::KeyringSession(const std::filesystem::path& root, Login login) : root_(root) {
  // Each session has a runtime folder of its own: an earlier daemon's control socket there would
  // be taken for a running keyring.
  std::filesystem::remove_all(root / "run");
  for (const char* folder : {"home", "data", "run"}) {
    std::filesystem::create_directories(root / folder);
    ::chmod((root / folder).c_str(), 0700);
  }
  // Close-on-exec leaves the child's programs only the copies that dup2 makes on 0 and 1. If they
  // inherited control[1] as well, cat would hold its own input open and never see it end.
  int control[2], out[2];
  // An early return leaves pid_ and control_fd_ at -1, so ready() is false and the destructor has
  // nothing to end.
  if (::pipe2(control, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return;
  }
  const std::string home = (root / "home").string(), data = (root / "data").string(),
                    run = (root / "run").string(), log_path = (root / "bus.log").string();
  const std::string daemon = login == Login::unlocked
                                 ? "printf test | gnome-keyring-daemon --unlock"
                                 : "gnome-keyring-daemon --start";
  // The daemon's output is thrown away because stdout is the pipe, where the first line is taken
  // for the address. The echo follows a ';', so the address comes even when the daemon failed to
  // start.
  const std::string script = daemon +
                             " --components=secrets >/dev/null 2>&1; "
                             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
  pid_ = ::fork();
  if (pid_ == 0) {
    // The keyring daemon leaves the shell that starts it but stays in this session, which the
    // destructor ends whole.
    ::setsid();
    ::dup2(control[0], 0);
    ::dup2(out[1], 1);
    // The bus logs every service it starts for the keyring, a prompter among them.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(log, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(control[0]);
  ::close(out[1]);
  control_fd_ = control[1];
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Steps of 100 ms let the loop notice the deadline while nothing arrives.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t got = ::read(out[0], chunk, sizeof chunk);
    // End of file means the session died before its line; it can show only because the parent has
    // closed its own out[1].
    if (got <= 0) break;
    line.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  auto end = line.find('\n');
  // A lone newline (end == 0) means the bus gave no address, and a line cut off before its newline
  // is not used either.
  if (end != std::string::npos && end > 0) address_ = line.substr(0, end);
}

KeyringSession::~KeyringSession() {
  if (control_fd_ >= 0) ::close(control_fd_);
  if (pid_ <= 0) return;
  // SIGKILL bounds the waitpid that follows, which would otherwise block on a bus that does not
  // end.
  if (!desktop::testing::ends_within(pid_, std::chrono::seconds(5))) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The bus has gone; a daemon that has not noticed yet (or never does) goes now.
  desktop::testing::end_session(pid_);
}

// `command` is placed between single quotes, so it must hold none itself. An `exit 3` in it
// returns 3; a shell that did not exit normally gives -1.
int KeyringSession::run(const std::string& command) const {
  std::string line = "env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" +
                     (root_ / "home").string() + "' sh -c '" + command + "'";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The log is appended to and outlives its session, so the answer covers every session that used
// this root.
bool KeyringSession::prompted() const {
  std::ifstream log(root_ / "bus.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return text.find("Prompter") != std::string::npos;
}

bool KeyringSession::login_keyring_written() const {
  const auto folder = root_ / "data" / "keyrings";
  const auto written = [&] {
    std::error_code error;
    // On failure file_size returns the largest value, not 0, so `error` has to be tested as well.
    if (std::filesystem::file_size(folder / "login.keyring", error) == 0 || error) return false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      // A temporary file still in the folder means that a write has not been finished.
      if (entry.path().filename().string().find(".temp-") != std::string::npos) return false;
    }
    return !error;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!written()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10 * 1000);
  }
  return true;
}

}  // namespace qel::desktop::vault::testing
