/*
 * Tracks which modes the control bytes and sequences of the stream leave in force. The engine in
 * terminal/screen.cpp passes a sequence here just before writing it to the library, and asks
 * plain_layout() and plain_text() whether its own code may act. Input that matches no case changes
 * nothing.
 */
#include "terminal/library_modes.h"

#include <algorithm>

namespace qel::terminal {

void LibraryModes::apply(unsigned char control) {
  if (control == 0x0E) shifted_set = 1;  // SO
  if (control == 0x0F) shifted_set = 0;  // SI
}

void LibraryModes::apply(const EscapeSequence& sequence) {
  const char final = sequence.final;
  if (sequence.intermediate_count == 1) {
    const char intermediate = sequence.intermediates[0];
    if (intermediate >= '(' && intermediate <= '+') {
      // Designates a character set; the library knows three, and keeps the old one otherwise.
      if (final == '0' || final == 'A' || final == 'B') {
        // ESC ( 0 clears entry 0, so ASCII goes to the library while set 0 is shifted in; ESC ( B
        // restores it.
        plain_sets[intermediate - '('] = final == 'B';
      }
    }
    return;
  }
  if (sequence.intermediate_count != 0) return;
  switch (final) {
    case 'c':
      reset();
      break;
    case 'n':  // LS2
      shifted_set = 2;
      break;
    case 'o':  // LS3
      shifted_set = 3;
      break;
    case 'N':  // SS2
      // Stays set until the engine's flush_text() has handed the next text to the library.
      single_shift = 2;
      break;
    case 'O':  // SS3
      single_shift = 3;
      break;
    case 'H':  // HTS
      // Only reset() turns this back on, since the copy does not record individual stops.
      default_tab_stops = false;
      break;
    default:
      break;
  }
}

void LibraryModes::apply(const ControlSequence& sequence, int rows) {
  // The library acts only on sequences with at most one leader and one intermediate byte.
  if (sequence.leader_count > 1 || sequence.intermediate_count > 1) return;
  const char leader = sequence.leader_count == 1 ? sequence.leaders[0] : 0;
  const char intermediate = sequence.intermediate_count == 1 ? sequence.intermediates[0] : 0;
  if (leader != 0 && leader != '?' && leader != '>') return;
  switch (sequence.final) {
    case 'h':
    case 'l': {
      if (intermediate != 0 || sequence.missing(0)) return;
      const bool set = sequence.final == 'h';
      const std::int64_t mode = sequence.value(0);
      if (leader == 0) {
        if (mode == 4) insert = set;
        if (mode == 20) newline = set;
      } else if (leader == '?') {
        if (mode == 6) origin = set;
        if (mode == 7) autowrap = set;
        if (mode == 69) left_right_margins = set;
      }
      return;
    }
    case 'r':  // DECSTBM, clamped as the library clamps it
      if (leader != 0 || intermediate != 0) return;
      // CSI 5;20r on 24 rows gives top 4 and bottom 20: parameters count from 1, rows from 0, and
      // bottom is exclusive.
      top = static_cast<int>(std::clamp<std::int64_t>(sequence.value_or(0, 1) - 1, 0, rows));
      bottom = sequence.parameter_count < 2 || sequence.missing(1)
                   ? -1
                   : static_cast<int>(std::max<std::int64_t>(sequence.value(1), -1));
      // Storing -1 instead of the row count lets a full-height region follow a later resize.
      if (top == 0 && bottom == rows) {
        bottom = -1;
      } else {
        bottom = std::min(bottom, rows);
      }
      // An empty or inverted region, such as CSI 10;5r with top 9 and bottom 5, becomes the whole
      // screen.
      if (region_bottom(rows) <= top) {
        top = 0;
        bottom = -1;
      }
      return;
    case 'q':  // DECSCA
      if (leader == 0 && intermediate == '"') {
        const std::int64_t value = sequence.value_or(0, 0);
        if (value == 0 || value == 2) protected_cells = false;
        if (value == 1) protected_cells = true;
      }
      return;
    case 'g':  // TBC
      if (leader == 0 && intermediate == 0) default_tab_stops = false;
      return;
    default:
      return;
  }
}

void LibraryModes::resize(int rows) {
  // An explicit bottom shrinks with the screen but does not grow with it.
  if (bottom > -1) bottom = std::min(bottom, rows);
}

}  // namespace qel::terminal
