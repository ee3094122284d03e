#pragma once
// Keys of an attached terminal: raw input bytes decoded into key events, and key events encoded
// as the bytes a session receives. Both are pure; the attach loop feeds the decoder what it
// reads from the terminal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/mouse_reports.h"

namespace qel::session {

enum class KeyCode {
  character,  // `character` holds the code point
  backspace,
  enter,
  tab,
  escape,
  left,
  right,
  up,
  down,
  home,
  end,
  insert,
  delete_key,
  page_up,
  page_down,
  back_tab,  // Shift-Tab
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  keypad,  // a key of the keypad in application mode; `character` holds its final byte
  other,   // keys that send nothing (function keys past F12, sequences of no key)
};

struct KeyPress {
  KeyCode code = KeyCode::other;
  char32_t character = 0;
  bool control = false;
  bool alt = false;
  bool shift = false;  // for characters it only shows in the character itself
  bool operator==(const KeyPress&) const = default;
};

// How the session asked for the cursor keys (Home and End among them): ESC [ A in normal mode,
// ESC O A once it turned on application cursor keys.
enum class CursorKeys { normal, application };

// Text the person pasted, which the terminal reported between the bracketed-paste marks. A long
// paste comes in pieces: the first `begins`, the last `ends`.
struct Paste {
  std::string text;
  bool begins = true;
  bool ends = true;
  bool operator==(const Paste&) const = default;
};

// Anything else the terminal reports: focus changes, sequences we do not know.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

using TerminalEvent = std::variant<KeyPress, Paste, MouseReport, OtherEvent>;

// Ctrl-] ends an attach.
bool is_detach_key(const KeyPress& key);

// The bytes a key press sends to the session, as xterm sends them; nothing for keys that send
// nothing. A modified cursor, editing or function key carries its modifiers in the sequence
// (Ctrl-Left is ESC [ 1 ; 5 D); Alt puts ESC before every other key.
std::vector<std::uint8_t> encode_key(const KeyPress& key,
                                     CursorKeys cursor_keys = CursorKeys::normal);

// The bytes a piece of a paste sends: its text, between the bracketed-paste marks when the
// session asked for them (`bracketed`, decided once for the whole paste).
std::vector<std::uint8_t> encode_paste(const Paste& piece, bool bracketed);

// Turns raw terminal input into events. Bytes arrive in any split; a sequence cut at the end
// of the input so far waits for more, unless the caller says the input has gone quiet, when a
// lone ESC is the Escape key and an unfinished sequence is taken as the keys it is made of.
class KeyDecoder {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next event, or nothing when the bytes so far hold no complete one.
  std::optional<TerminalEvent> next(bool input_quiet);
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::optional<TerminalEvent> next_paste_piece();

  std::string pending_;
  bool in_paste_ = false;
  bool paste_begun_ = false;  // a piece of the paste under way has been given out
};

}  // namespace qel::session
