#pragma once

#include <array>

#include "terminal/stream_parser.h"

namespace qel::terminal {

// A copy of the terminal library's modes that decide how text, line feeds, tabs and cursor
// moves act: the screen's own code does these itself while the modes allow, and leaves them to
// the library otherwise. The library gets every sequence that sets a mode as well, so both
// follow the same rules; this copy only has to apply them the same way.
struct LibraryModes {
  bool autowrap = true;
  bool insert = false;
  bool newline = false;  // a line feed also returns the carriage
  bool origin = false;
  bool left_right_margins = false;
  int top = 0;      // first row of the scrolling region
  int bottom = -1;  // row after its last, or -1 for the screen's last row
  // Whether each of the four character sets prints ASCII as ASCII.
  std::array<bool, 4> plain_sets{true, true, true, true};
  int shifted_set = 0;   // the set that prints ASCII
  int single_shift = 0;  // the set for the next character only, or 0
  bool protected_cells = false;
  bool default_tab_stops = true;  // a stop on every eighth column and nowhere else

  // The screen's own code handles cursor moves, erasing and line feeds in these modes.
  bool plain_layout() const { return !origin && !left_right_margins; }
  // ... and prints ASCII.
  bool plain_text() const {
    return plain_layout() && !insert && plain_sets[shifted_set] && single_shift == 0;
  }
  int region_bottom(int rows) const { return bottom > -1 ? bottom : rows; }

  // What the library does to these modes on each of these, given the screen's rows.
  void apply(unsigned char control);
  void apply(const EscapeSequence& sequence);
  void apply(const ControlSequence& sequence, int rows);
  // The library's hard reset.
  void reset() { *this = LibraryModes{}; }
  // The library's adjustment to a new number of rows.
  void resize(int rows);
};

}  // namespace qel::terminal
