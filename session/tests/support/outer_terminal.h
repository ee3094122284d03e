#pragma once
// The person's own terminal in attach tests: what an attach showed, played into a terminal
// emulator of its own, which then tells the modes it was left in, as the person's terminal
// would act on them (which keys and pastes it would send, what it would draw).

#include <string>

namespace qel::session::testing {

struct OuterModes {
  bool alternate_screen = false;
  bool mouse_reports = false;
  bool cursor_hidden = false;
  bool bracketed_paste = false;  // a paste would be sent between the marks
  bool cursor_keys = false;      // the up key would send ESC O A
  bool keypad = false;           // keypad 1 would send ESC O q
  bool coloured = false;         // text would be drawn in a colour other than the default
  bool operator==(const OuterModes&) const = default;
};

// The modes a terminal is in after it has been shown the bytes, from its reset state.
OuterModes outer_modes(const std::string& shown);

std::string describe(const OuterModes& modes);

}  // namespace qel::session::testing
