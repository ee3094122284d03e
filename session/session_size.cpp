/*
 * Turns a window's size into the size to ask for: a zero side is filled in first, then each side
 * is capped on its own. The object keeps the last result and whether the note was given, so each
 * attach needs its own.
 */
#include "session/session_size.h"

#include <algorithm>

#include "protocol/types.h"

namespace qel::session {
namespace {

constexpr std::uint16_t kUnknownColumns = 80;
constexpr std::uint16_t kUnknownRows = 24;

}  // namespace

TerminalSize SessionSize::fit(TerminalSize window, std::string& note) {
  note.clear();
  TerminalSize size{window.cols == 0 ? kUnknownColumns : window.cols,
                    window.rows == 0 ? kUnknownRows : window.rows};
  size.cols = std::min(size.cols, protocol::MAX_COLS);
  size.rows = std::min(size.rows, protocol::MAX_ROWS);
  // A side reported as 0 was filled in, not cut, so it cannot raise the note.
  bool smaller = size.cols < window.cols || size.rows < window.rows;
  if (smaller && !told_) {
    told_ = true;
    note = "[this window is " + std::to_string(window.cols) + "x" + std::to_string(window.rows) +
           ", larger than a session can be: the session is " + std::to_string(size.cols) + "x" +
           std::to_string(size.rows) + "]\r\n";
  }
  current_ = size;
  return size;
}

}  // namespace qel::session
