#pragma once
// What a session turned on in the user's terminal during an attach: the output passes through
// here on its way to the terminal, and the modes it switches are noted, so that the attach can
// put the terminal back as it leaves (alternate screen, mouse reports, bracketed paste, keypad
// and cursor-key modes, a hidden cursor, colours) and knows whether the session wants pastes
// wrapped in the bracketed-paste marks.

#include <map>
#include <string>
#include <string_view>

namespace qel::session {

class TerminalModes {
 public:
  // Follows the bytes; a sequence split across two calls is still recognised.
  void follow(std::string_view bytes);

  // The session asked for pastes between ESC [ 200 ~ and ESC [ 201 ~.
  bool bracketed_paste() const;
  // The private mode (ESC [ ? n h) is on. Only the modes followed here are known (cursor keys,
  // mouse reports, focus reports, bracketed paste, the alternate screen, the cursor's
  // visibility); any other reads as off.
  bool mode_on(int private_mode) const;
  // The session asked for cursor keys in application mode (ESC O A).
  bool application_cursor_keys() const { return mode_on(1); }

  // The bytes that turn on again what is on here, for a terminal that has not seen the output
  // that turned it on: entering the alternate screen (before a picture is drawn), and the rest
  // (after it). Colours are not among them.
  std::string enter_screen() const;
  std::string enter_other_modes() const;

  // The bytes that turn off what the session turned on (nothing when it turned on nothing),
  // beginning with a cancel of any sequence the output left unfinished.
  std::string restore() const;

 private:
  enum class Parse { ground, escape, control };
  void private_mode(int number, bool set);
  void end_control(char final_byte);

  Parse parse_ = Parse::ground;
  std::string parameters_;
  // Private modes (ESC [ ? n h / l) by number: true while set.
  std::map<int, bool> private_modes_;
  bool keypad_ = false;
  bool attributes_ = false;  // colours or other character attributes not at their default
};

}  // namespace qel::session
