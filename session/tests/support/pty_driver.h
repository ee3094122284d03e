#pragma once
// A command of the built qel-terminal run on a pseudo-terminal of its own, as a user's terminal
// would run it: keys are typed into it, what it shows is collected, and its standard error goes
// to a pipe. The process is killed when the driver goes, however the test ends.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::session::testing {

class PtyDriver {
 public:
  PtyDriver(const std::vector<std::string>& arguments, unsigned short cols = 80,
            unsigned short rows = 24);
  ~PtyDriver();
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // Types the bytes (collecting what the command shows meanwhile, so that a command that shows
  // what it is given never waits on the driver); stops early when the command has ended.
  void type(const std::string& bytes);
  void type_keys(const std::vector<std::string>& keys);
  // Changes the window size; the terminal tells its foreground process.
  void resize(unsigned short cols, unsigned short rows);
  // Closes the terminal, as closing its window does: the command gets its hangup.
  void hang_up();
  // Sends the command a signal.
  void signal(int number);

  // Collects output until it holds the text; false when the time ran out.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status (or 128 + signal) once the process has ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Bytes typed that nobody has read from the terminal yet (as its reader counts them).
  int unread_input() const;
  // Once the command has ended: what is left of the typed input for whatever reads the terminal
  // next (the shell it was started from), taken from the terminal.
  std::string left_unread();

  const std::string& shown() const { return shown_; }
  const std::string& err();
  // The terminal's current mode, as its other end sees it.
  termios mode() const;

 private:
  void pump(int wait_ms);
  // Reaps the command when it has ended; true then.
  bool ended();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int err_ = -1;
  std::string shown_;
  std::string err_text_;
};

}  // namespace qel::session::testing
