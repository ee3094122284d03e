#include "session/keys.h"

#include "protocol/utf8.h"

namespace qel::session {
namespace {

constexpr char kEscape = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A paste longer than this without its end mark yet is given out in pieces of this size.
constexpr std::size_t kPastePiece = 8192;

KeyPress key(KeyCode code) { return KeyPress{code, 0, false, false}; }

KeyPress character(char32_t c, bool control = false, bool alt = false) {
  return KeyPress{KeyCode::character, c, control, alt};
}

// A raw control byte as the key that produces it, so that encoding it gives the byte back.
KeyPress control_key(unsigned char byte) {
  switch (byte) {
    case 0x0D:
      return key(KeyCode::enter);
    case 0x09:
      return key(KeyCode::tab);
    case 0x7F:
      return key(KeyCode::backspace);
    case 0x1B:
      return key(KeyCode::escape);
    case 0x00:
      return character(U' ', true);
    default:
      if (byte <= 0x1A) return character(U'a' + (byte - 1), true);
      return character(U'\\' + (byte - 0x1C), true);  // 0x1C..0x1F: Ctrl-\ ] ^ _
  }
}

bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

enum class Scan { complete, incomplete, malformed };

struct Decoded {
  Scan scan = Scan::malformed;
  std::size_t length = 0;
  KeyPress key;
};

// One key press starting at `at`: a control byte, or a UTF-8 character.
Decoded decode_plain(std::string_view bytes, std::size_t at) {
  auto byte = static_cast<unsigned char>(bytes[at]);
  if (is_control_byte(byte)) return {Scan::complete, 1, control_key(byte)};
  if (byte < 0x80) return {Scan::complete, 1, character(byte)};
  auto* begin = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
  std::size_t length = protocol::utf8::sequence_length(begin, end);
  if (length == 0) {
    // Malformed, or a sequence whose remaining bytes have not arrived yet.
    std::size_t expected = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    std::size_t available = static_cast<std::size_t>(end - begin);
    bool prefix_ok = expected > available;
    for (std::size_t i = 1; prefix_ok && i < available; ++i) {
      prefix_ok = protocol::utf8::is_continuation(begin[i]);
    }
    return {prefix_ok ? Scan::incomplete : Scan::malformed, 1, {}};
  }
  return {Scan::complete, length, character(protocol::utf8::decode(begin, length))};
}

// How a special key is sent: its final byte, after ESC [ (or ESC O), or its number before "~".
enum class Form {
  cursor,    // ESC [ A, or ESC O A in application cursor mode
  function,  // ESC O P
  tilde,     // ESC [ 3 ~
};

struct Special {
  KeyCode code;
  Form form;
  int number;  // the final byte, or the number before "~"
};

constexpr Special kSpecials[] = {
    {KeyCode::up, Form::cursor, 'A'},    {KeyCode::down, Form::cursor, 'B'},
    {KeyCode::right, Form::cursor, 'C'}, {KeyCode::left, Form::cursor, 'D'},
    {KeyCode::home, Form::cursor, 'H'},  {KeyCode::end, Form::cursor, 'F'},
    {KeyCode::f1, Form::function, 'P'},  {KeyCode::f2, Form::function, 'Q'},
    {KeyCode::f3, Form::function, 'R'},  {KeyCode::f4, Form::function, 'S'},
    {KeyCode::insert, Form::tilde, 2},   {KeyCode::delete_key, Form::tilde, 3},
    {KeyCode::page_up, Form::tilde, 5},  {KeyCode::page_down, Form::tilde, 6},
    {KeyCode::f5, Form::tilde, 15},      {KeyCode::f6, Form::tilde, 17},
    {KeyCode::f7, Form::tilde, 18},      {KeyCode::f8, Form::tilde, 19},
    {KeyCode::f9, Form::tilde, 20},      {KeyCode::f10, Form::tilde, 21},
    {KeyCode::f11, Form::tilde, 23},     {KeyCode::f12, Form::tilde, 24},
};

const Special* special(KeyCode code) {
  for (const auto& entry : kSpecials) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// The modifier parameter of a key sequence: 1, plus 1 for Shift, 2 for Alt, 4 for Control.
int modifier_parameter(const KeyPress& key) {
  return 1 + (key.shift ? 1 : 0) + (key.alt ? 2 : 0) + (key.control ? 4 : 0);
}

KeyPress with_modifiers(KeyPress key, int parameter) {
  int bits = parameter > 1 ? parameter - 1 : 0;
  key.shift = (bits & 1) != 0;
  key.alt = (bits & (2 | 8)) != 0;  // Meta counts as Alt
  key.control = (bits & 4) != 0;
  return key;
}

std::string special_sequence(const Special& entry, const KeyPress& key, CursorKeys cursor_keys) {
  int modifiers = modifier_parameter(key);
  std::string out = "\x1b";
  if (entry.form == Form::tilde) {
    out += "[" + std::to_string(entry.number);
    if (modifiers > 1) out += ";" + std::to_string(modifiers);
    out += "~";
    return out;
  }
  if (modifiers > 1) {
    out += "[1;" + std::to_string(modifiers);
  } else if (entry.form == Form::function || cursor_keys == CursorKeys::application) {
    out += "O";
  } else {
    out += "[";
  }
  out.push_back(static_cast<char>(entry.number));
  return out;
}

// Numbers of a key sequence's parameters ("1;5"); missing ones are 1.
void key_parameters(std::string_view text, int& first, int& modifiers) {
  first = 1;
  modifiers = 1;
  auto separator = text.find(';');
  auto number = [](std::string_view field, int& value) {
    if (field.empty() || field.size() > 4) return;
    int parsed = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return;
      parsed = parsed * 10 + (c - '0');
    }
    value = parsed;
  };
  number(text.substr(0, separator), first);
  if (separator != std::string_view::npos) number(text.substr(separator + 1), modifiers);
}

// The key of ESC [ <number> ~ as terminals send them (1 and 7 are Home, 4 and 8 End, 11 to 14
// F1 to F4 in some of them).
KeyCode tilde_key(int number) {
  switch (number) {
    case 1:
    case 7:
      return KeyCode::home;
    case 4:
    case 8:
      return KeyCode::end;
    case 11:
      return KeyCode::f1;
    case 12:
      return KeyCode::f2;
    case 13:
      return KeyCode::f3;
    case 14:
      return KeyCode::f4;
    default:
      for (const auto& entry : kSpecials) {
        if (entry.form == Form::tilde && entry.number == number) return entry.code;
      }
      return KeyCode::other;
  }
}

// The keypad's keys in application mode: ESC O and one of these (digits p to y, Enter M, the
// operators j to o, = X, space and Tab).
bool is_keypad_final(char final_byte) {
  return (final_byte >= 'j' && final_byte <= 'y') || final_byte == 'M' || final_byte == 'X' ||
         final_byte == ' ' || final_byte == 'I';
}

// The key whose sequence ends in this final byte after ESC [ or ESC O, if any.
std::optional<KeyCode> final_key(char final_byte) {
  if (final_byte == 'Z') return KeyCode::back_tab;
  for (const auto& entry : kSpecials) {
    if (entry.form != Form::tilde && entry.number == final_byte) return entry.code;
  }
  return std::nullopt;
}

}  // namespace

bool is_detach_key(const KeyPress& key) {
  return key.code == KeyCode::character && key.control && key.character == U']';
}

std::vector<std::uint8_t> encode_key(const KeyPress& key, CursorKeys cursor_keys) {
  std::string text;
  auto single = [&](char byte) {
    if (key.alt) text.push_back(kEscape);
    text.push_back(byte);
  };
  switch (key.code) {
    case KeyCode::backspace:
      single('\x7f');
      break;
    case KeyCode::enter:
      single('\r');
      break;
    case KeyCode::tab:
      single('\t');
      break;
    case KeyCode::escape:
      single(kEscape);
      break;
    case KeyCode::back_tab:
      if (key.alt) text.push_back(kEscape);
      text += "\x1b[Z";
      break;
    case KeyCode::keypad:
      // Sent only while the session has the keypad in application mode, which reached the
      // person's terminal with its output; it goes back as it came.
      text = "\x1bO";
      text.push_back(static_cast<char>(key.character));
      break;
    case KeyCode::other:
      return {};
    case KeyCode::character:
      if (key.character > 0x10FFFF || (key.character >= 0xD800 && key.character <= 0xDFFF)) {
        return {};
      }
      if (key.control && key.character < 128) {
        single(static_cast<char>(key.character & 0x1F));
        break;
      }
      if (key.alt) text.push_back(kEscape);
      protocol::utf8::append(text, key.character);
      break;
    default:
      text = special_sequence(*special(key.code), key, cursor_keys);
      break;
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> encode_paste(const Paste& piece, bool bracketed) {
  std::string text;
  if (bracketed && piece.begins) text += kPasteStart;
  text += piece.text;
  if (bracketed && piece.ends) text += kPasteEnd;
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<TerminalEvent> KeyDecoder::next_paste_piece() {
  // The pasted bytes are text, not keys: nothing in them is decoded.
  Paste piece;
  piece.begins = !paste_begun_;
  auto end = pending_.find(kPasteEnd);
  if (end != std::string::npos) {
    piece.text = pending_.substr(0, end);
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
  } else {
    // Keep back what may be the start of the end mark.
    std::size_t safe = pending_.size() - std::min(pending_.size(), kPasteEnd.size() - 1);
    if (safe < kPastePiece) return std::nullopt;
    piece.text = pending_.substr(0, safe);
    pending_.erase(0, safe);
    piece.ends = false;
  }
  paste_begun_ = true;
  return piece;
}

std::optional<TerminalEvent> KeyDecoder::next(bool input_quiet) {
  for (;;) {
    if (in_paste_) return next_paste_piece();
    if (pending_.empty()) return std::nullopt;
    std::string_view bytes = pending_;
    auto consume = [&](std::size_t length, TerminalEvent event) -> std::optional<TerminalEvent> {
      pending_.erase(0, length);
      return event;
    };

    if (bytes[0] != kEscape) {
      Decoded decoded = decode_plain(bytes, 0);
      if (decoded.scan == Scan::incomplete && !input_quiet) return std::nullopt;
      if (decoded.scan != Scan::complete) return consume(1, OtherEvent{});
      return consume(decoded.length, decoded.key);
    }

    if (bytes.size() == 1) {
      if (!input_quiet) return std::nullopt;
      return consume(1, key(KeyCode::escape));
    }
    char introducer = bytes[1];
    if (introducer == kEscape) return consume(1, key(KeyCode::escape));

    if (introducer == '[') {
      // CSI: parameter bytes, intermediate bytes, one final byte.
      std::size_t at = 2;
      while (at < bytes.size() && bytes[at] >= 0x30 && bytes[at] <= 0x3F) ++at;
      std::size_t parameters_end = at;
      while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] <= 0x2F) ++at;
      if (at >= bytes.size()) {
        if (!input_quiet) return std::nullopt;
        return consume(2, character(U'[', false, true));
      }
      char final_byte = bytes[at];
      if (final_byte < 0x40 || final_byte > 0x7E) return consume(2, character(U'[', false, true));
      std::string_view parameters = bytes.substr(2, parameters_end - 2);
      std::size_t length = at + 1;
      // Keys, pastes and mouse reports carry no intermediate bytes.
      if (at != parameters_end) return consume(length, OtherEvent{});
      if (final_byte == 'M' || final_byte == 'm') {
        ScannedMouse mouse = scan_mouse_report(bytes);
        if (mouse.scan == MouseScan::complete) return consume(mouse.length, mouse.report);
        if (mouse.scan == MouseScan::incomplete) {
          if (!input_quiet) return std::nullopt;
          return consume(bytes.size(), OtherEvent{});
        }
        return consume(length, OtherEvent{});
      }
      if (final_byte == '~' && parameters == "200") {
        pending_.erase(0, length);
        in_paste_ = true;
        paste_begun_ = false;
        continue;
      }
      // Keys carry digits and ';' only; ESC [ ? ... and the like are reports.
      if (parameters.find_first_not_of("0123456789;") != std::string_view::npos) {
        return consume(length, OtherEvent{});
      }
      int first = 1;
      int modifiers = 1;
      key_parameters(parameters, first, modifiers);
      std::optional<KeyCode> code =
          final_byte == '~' ? std::optional<KeyCode>(tilde_key(first)) : final_key(final_byte);
      if (!code) return consume(length, OtherEvent{});
      return consume(length, with_modifiers(key(*code), modifiers));
    }

    if (introducer == 'O') {
      // SS3: cursor keys in application mode, F1 to F4, the keypad's keys.
      if (bytes.size() < 3) {
        if (!input_quiet) return std::nullopt;
        return consume(2, character(U'O', false, true));
      }
      char final_byte = bytes[2];
      std::optional<KeyCode> code = final_key(final_byte);
      if (code && *code != KeyCode::back_tab) return consume(3, key(*code));
      if (is_keypad_final(final_byte)) {
        return consume(3, KeyPress{KeyCode::keypad, static_cast<char32_t>(final_byte)});
      }
      return consume(3, key(KeyCode::other));
    }

    // ESC and a key: that key with Alt.
    Decoded decoded = decode_plain(bytes, 1);
    if (decoded.scan == Scan::incomplete && !input_quiet) return std::nullopt;
    if (decoded.scan != Scan::complete) return consume(1, key(KeyCode::escape));
    decoded.key.alt = true;
    return consume(1 + decoded.length, decoded.key);
  }
}

}  // namespace qel::session
