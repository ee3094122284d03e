/*
 * Runs a small parser over the output and builds, from what it gathered, the bytes that switch
 * modes on or off. A finished control sequence goes to end_control, which hands private modes to
 * private_mode and judges the colours itself. The parser's state lasts between calls, and the
 * builders only read it, so their answer holds for the output followed so far. The map tells a
 * mode that was reset from one never mentioned, which matters for the cursor, visible by default.
 */
#include "session/terminal_modes.h"

#include <charconv>

namespace qel::session {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kCancel = '\x18';
constexpr char kSubstitute = '\x1a';
constexpr int kCursorVisible = 25;
constexpr int kBracketedPaste = 2004;
// Longer parameter strings are no mode this follows; they are cut short.
constexpr std::size_t kMaxParameters = 64;

bool is_alternate_screen(int mode) { return mode == 47 || mode == 1047 || mode == 1049; }

// The private modes followed: those a program turns on and the terminal has off by default
// (cursor keys, mouse reports of every kind, focus reports, bracketed paste, the alternate
// screen), and cursor visibility, on by default.
bool followed(int mode) {
  switch (mode) {
    case 1:
    case 9:
    case kCursorVisible:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1006:
    case 1015:
    case 1016:
    case kBracketedPaste:
      return true;
    default:
      return is_alternate_screen(mode);
  }
}

// Numbers of a parameter string such as "1000;1006"; an empty field is 0.
template <class Each>
void each_number(std::string_view text, Each each) {
  // Empty text still gives one call, with 0, which is how a bare ESC [ m comes to read as a reset;
  // "1;;4" gives 1, 0 and 4.
  while (true) {
    auto separator = text.find(';');
    std::string_view field = text.substr(0, separator);
    int value = 0;
    // On a field without leading digits, or a number too large for an int, from_chars leaves the
    // value at 0.
    std::from_chars(field.data(), field.data() + field.size(), value);
    each(value);
    if (separator == std::string_view::npos) return;
    text.remove_prefix(separator + 1);
  }
}

}  // namespace

void TerminalModes::follow(std::string_view bytes) {
  for (char c : bytes) {
    switch (parse_) {
      case Parse::ground:
        if (c == kEscape) parse_ = Parse::escape;
        break;
      case Parse::escape:
        // Ground is the default outcome: a two-character sequence ends here, and only "[" or
        // another ESC moves the parser on.
        parse_ = Parse::ground;
        if (c == '[') {
          parse_ = Parse::control;
          parameters_.clear();
        } else if (c == '=') {
          keypad_ = true;
        } else if (c == '>') {
          keypad_ = false;
        } else if (c == 'c') {
          // A full reset: the terminal itself drops every mode.
          *this = TerminalModes{};
        } else if (c == kEscape) {
          parse_ = Parse::escape;
        }
        break;
      case Parse::control:
        // Control characters not named in these branches, such as a newline, match none of them
        // and leave the sequence open, as a terminal does.
        if (c >= 0x40 && c <= 0x7E) {
          parse_ = Parse::ground;
          end_control(c);
        } else if (c >= 0x20 && c <= 0x3F) {
          // Characters beyond the limit are dropped, but the sequence is still followed to its
          // final byte, so its tail is not taken for plain text.
          if (parameters_.size() < kMaxParameters) parameters_.push_back(c);
        } else if (c == kEscape) {
          parse_ = Parse::escape;
        } else if (c == kCancel || c == kSubstitute) {
          parse_ = Parse::ground;
        }
        break;
    }
  }
}

void TerminalModes::end_control(char final_byte) {
  std::string_view parameters = parameters_;
  // Any of these characters makes it a different sequence, even when it ends in h, l or m.
  bool intermediates = parameters.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos;
  if (intermediates) return;
  if ((final_byte == 'h' || final_byte == 'l') && parameters.starts_with('?')) {
    // One sequence may switch several modes: "?1000;1006" with "h" sets both 1000 and 1006.
    each_number(parameters.substr(1), [&](int mode) { private_mode(mode, final_byte == 'h'); });
  } else if (final_byte == 'm' && parameters.find_first_of("<=>?") == std::string_view::npos) {
    // Only zeros count as a reset: "0" clears the flag, "0;31" sets it. Sequences with a private
    // marker were kept out because xterm's ESC [ > 4 ; 2 m sets a key option, not a colour.
    bool plain = true;
    each_number(parameters, [&](int value) { plain = plain && value == 0; });
    attributes_ = !plain;
  }
}

void TerminalModes::private_mode(int number, bool set) {
  // Other modes are dropped here, so the builders never send a number that followed() does not
  // know.
  if (followed(number)) private_modes_[number] = set;
}

bool TerminalModes::bracketed_paste() const { return mode_on(kBracketedPaste); }

bool TerminalModes::mode_on(int private_mode) const {
  auto mode = private_modes_.find(private_mode);
  return mode != private_modes_.end() && mode->second;
}

std::string TerminalModes::enter_screen() const {
  std::string bytes;
  for (auto [mode, set] : private_modes_) {
    if (set && is_alternate_screen(mode)) bytes += "\x1b[?" + std::to_string(mode) + "h";
  }
  return bytes;
}

std::string TerminalModes::enter_other_modes() const {
  std::string bytes;
  for (auto [mode, set] : private_modes_) {
    if (set && mode != kCursorVisible && !is_alternate_screen(mode)) {
      bytes += "\x1b[?" + std::to_string(mode) + "h";
    }
  }
  if (keypad_) bytes += "\x1b=";
  auto cursor = private_modes_.find(kCursorVisible);
  // Only a recorded reset hides the cursor; with no entry the session never touched it and nothing
  // is sent.
  if (cursor != private_modes_.end() && !cursor->second) bytes += "\x1b[?25l";
  return bytes;
}

std::string TerminalModes::restore() const {
  std::string bytes;
  // Sent even when there is nothing else to undo: after output that ends in ESC [ 3, the next text
  // on the terminal would otherwise be read as the rest of that sequence.
  if (parse_ != Parse::ground) bytes.push_back(kCancel);
  if (attributes_) bytes += "\x1b[0m";
  for (auto [mode, set] : private_modes_) {
    if (set && mode != kCursorVisible && !is_alternate_screen(mode)) {
      bytes += "\x1b[?" + std::to_string(mode) + "l";
    }
  }
  if (keypad_) bytes += "\x1b>";
  // Leaving the alternate screen last brings back the picture and cursor from before it.
  for (auto [mode, set] : private_modes_) {
    if (set && is_alternate_screen(mode)) bytes += "\x1b[?" + std::to_string(mode) + "l";
  }
  auto cursor = private_modes_.find(kCursorVisible);
  if (cursor != private_modes_.end() && !cursor->second) bytes += "\x1b[?25h";
  return bytes;
}

}  // namespace qel::session
