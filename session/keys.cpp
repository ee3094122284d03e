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

KeyPress arrow(char final_byte) {
  switch (final_byte) {
    case 'A':
      return key(KeyCode::up);
    case 'B':
      return key(KeyCode::down);
    case 'C':
      return key(KeyCode::right);
    default:
      return key(KeyCode::left);
  }
}

bool is_arrow(char c) { return c >= 'A' && c <= 'D'; }

}  // namespace

bool is_detach_key(const KeyPress& key) {
  return key.code == KeyCode::character && key.control && key.character == U']';
}

std::vector<std::uint8_t> encode_key(const KeyPress& key) {
  switch (key.code) {
    case KeyCode::backspace:
      return {0x7F};
    case KeyCode::enter:
      return {0x0D};
    case KeyCode::tab:
      return {0x09};
    case KeyCode::escape:
      return {0x1B};
    case KeyCode::left:
      return {0x1B, '[', 'D'};
    case KeyCode::right:
      return {0x1B, '[', 'C'};
    case KeyCode::up:
      return {0x1B, '[', 'A'};
    case KeyCode::down:
      return {0x1B, '[', 'B'};
    case KeyCode::other:
      return {};
    case KeyCode::character:
      break;
  }
  if (key.character > 0x10FFFF || (key.character >= 0xD800 && key.character <= 0xDFFF)) return {};
  if (key.control && key.character < 128) {
    return {static_cast<std::uint8_t>(key.character & 0x1F)};
  }
  std::string text;
  if (key.alt) text.push_back(kEscape);
  protocol::utf8::append(text, key.character);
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
      if (final_byte == 'M' && parameters.empty()) {
        // A classic mouse report carries three more bytes.
        if (bytes.size() < length + 3 && !input_quiet) return std::nullopt;
        return consume(std::min(bytes.size(), length + 3), OtherEvent{});
      }
      if (is_arrow(final_byte)) return consume(length, arrow(final_byte));
      if (final_byte == '~' && parameters == "200") {
        pending_.erase(0, length);
        in_paste_ = true;
        paste_begun_ = false;
        continue;
      }
      if (final_byte == '~' || final_byte == 'H' || final_byte == 'F' || final_byte == 'Z' ||
          (final_byte >= 'P' && final_byte <= 'S')) {
        return consume(length, key(KeyCode::other));
      }
      return consume(length, OtherEvent{});  // focus, mouse and anything else
    }

    if (introducer == 'O') {
      // SS3: cursor keys in application mode, F1 to F4.
      if (bytes.size() < 3) {
        if (!input_quiet) return std::nullopt;
        return consume(2, character(U'O', false, true));
      }
      if (is_arrow(bytes[2])) return consume(3, arrow(bytes[2]));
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
