#pragma once
// A private D-Bus session with gnome-keyring serving the Secret Service, for tests of the Secret
// Service key store. Its folders (HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR) live under `root`, so a
// later session in the same root finds the keyrings of an earlier one. The session's first process
// reads our end of a pipe: when the test ends, by the destructor or by dying, the pipe closes and
// dbus-run-session ends the bus. The keyring daemon does not always leave with it: the destructor
// ends everything the session started.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qel::desktop::vault::testing {

// `unlocked` starts the daemon with a password, which creates the login keyring or unlocks it;
// `not_unlocked` starts it without one: a login keyring stays locked, a missing one is not made.
enum class Login { unlocked, not_unlocked };

class KeyringSession {
 public:
  explicit KeyringSession(const std::filesystem::path& root, Login login = Login::unlocked);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }  // DBUS_SESSION_BUS_ADDRESS
  // Runs a shell command inside the session (secret-tool); its exit status.
  int run(const std::string& command) const;
  // Whether the keyring has asked the bus for a prompter (to create or unlock a keyring).
  bool prompted() const;
  // Waits until the daemon has written the login keyring it made to its file (it writes it a
  // moment after it starts, through a temporary file), so that a later session in the same root
  // finds it; false when it did not within 20 s.
  bool login_keyring_written() const;

 private:
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string address_;
  std::filesystem::path root_;
};

}  // namespace qel::desktop::vault::testing
