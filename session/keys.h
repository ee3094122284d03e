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
  other,  // Home, End, Page Up/Down, Insert, Delete, back-tab, function keys
};

struct KeyPress {
  KeyCode code = KeyCode::other;
  char32_t character = 0;
  bool control = false;
  bool alt = false;
  bool operator==(const KeyPress&) const = default;
};

// Text the person pasted, which the terminal reported between the bracketed-paste marks. A long
// paste comes in pieces: the first `begins`, the last `ends`.
struct Paste {
  std::string text;
  bool begins = true;
  bool ends = true;
  bool operator==(const Paste&) const = default;
};

// Anything else the terminal reports: focus changes, mouse reports, sequences we do not know.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

using TerminalEvent = std::variant<KeyPress, Paste, OtherEvent>;

// Ctrl-] ends an attach.
bool is_detach_key(const KeyPress& key);

// The bytes a key press sends to the session; nothing for keys that send nothing.
std::vector<std::uint8_t> encode_key(const KeyPress& key);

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
