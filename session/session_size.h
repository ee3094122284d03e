#pragma once
// The size an attach gives its session for the person's window. A keeper takes at most
// protocol::MAX_COLS by MAX_ROWS: a larger window gets a session of the largest size within
// that, and the person is told once per attach that the session is smaller than the window. A
// terminal that reports no size counts as 80 by 24.

#include <string>

#include "session/raw_mode.h"

namespace qel::session {

class SessionSize {
 public:
  // The size to ask for, given the window's. `note` becomes the line that tells the person the
  // session is smaller than the window, the first time it is; it is left empty otherwise.
  TerminalSize fit(TerminalSize window, std::string& note);
  // The size last asked for.
  TerminalSize current() const { return current_; }

 private:
  TerminalSize current_{};
  bool told_ = false;
};

}  // namespace qel::session
