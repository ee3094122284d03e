#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::terminal {

// One escape sequence: ESC, intermediate bytes, final byte.
struct EscapeSequence {
  static constexpr int kMaxIntermediates = 15;
  std::array<char, kMaxIntermediates> intermediates{};
  int intermediate_count = 0;  // bytes seen; only the first kMaxIntermediates are kept
  char final = 0;
};

// One control sequence (CSI), with its parameters as the terminal library computes them: a
// missing parameter holds kMissing, digits accumulate into 64 bits, and a colon after a
// parameter sets its kMore bit. Readers use the low 31 bits, as the library does.
struct ControlSequence {
  static constexpr int kMaxParameters = 16;
  static constexpr int kMaxLeaders = 15;
  static constexpr std::int64_t kMissing = 0x7FFFFFFF;
  static constexpr std::int64_t kMore = 0x80000000;

  std::array<char, kMaxLeaders> leaders{};
  int leader_count = 0;
  std::array<std::int64_t, kMaxParameters> parameters{};
  int parameter_count = 0;
  std::array<char, EscapeSequence::kMaxIntermediates> intermediates{};
  int intermediate_count = 0;
  char final = 0;

  bool plain() const { return leader_count == 0 && intermediate_count == 0; }
  std::int64_t raw(int index) const {
    return index < parameter_count ? parameters[index] : kMissing;
  }
  std::int64_t value(int index) const { return raw(index) & kMissing; }
  bool missing(int index) const { return value(index) == kMissing; }
  // The value, or `fallback` when missing.
  std::int64_t value_or(int index, std::int64_t fallback) const {
    return missing(index) ? fallback : value(index);
  }
  // A count: missing and 0 both count as 1.
  std::int64_t count(int index) const {
    const std::int64_t v = value(index);
    return v == kMissing || v == 0 ? 1 : v;
  }
};

// What the parser finds in the output stream, in order.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Printable ASCII, 0x20 to 0x7E.
  virtual void text(std::string_view run) = 0;
  // A character beyond ASCII: a valid code point, or U+FFFD for bytes that form none. C1
  // controls written as UTF-8 are no characters and never arrive.
  virtual void character(char32_t c) = 0;
  // A C0 control other than NUL, ESC, CAN and SUB, also one met inside a sequence (it acts
  // there, as in the terminal library, and the sequence goes on).
  virtual void control(unsigned char c) = 0;
  virtual void escape(const EscapeSequence& sequence) = 0;
  virtual void control_sequence(const ControlSequence& sequence) = 0;
};

// Splits the output stream into text, controls and sequences, with its state kept between
// feeds, so a block may end anywhere. It follows the terminal library's parser byte for byte,
// with these differences:
// - Strings (OSC, DCS, SOS, PM, APC) are consumed up to their end (BEL, ESC \, CAN or SUB, or
//   an ESC that starts another sequence) and reported to nobody: the screen keeps nothing of
//   them, and the library read outside its input on some. Nothing of a string is held.
// - UTF-8 is decoded here. A character cut off by a control or a sequence is dropped; bytes
//   that form no character read as U+FFFD.
// - A control sequence with more parameters than the library has room for ends at the
//   separator that overflows; what follows is ordinary output.
class StreamParser {
 public:
  void feed(std::string_view bytes, StreamHandler& handler);

  // True between sequences, with no character half decoded.
  bool at_rest() const { return state_ == State::kGround && utf8_remaining_ == 0; }

 private:
  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kLeader,        // CSI, before its parameters
    kParameters,    // CSI parameters
    kIntermediate,  // CSI intermediate bytes
    kString,
    kStringEscape,  // ESC inside a string, and the ignored bytes after it
  };

  std::size_t ground(std::string_view bytes, std::size_t at, StreamHandler& handler);
  void sequence_byte(unsigned char c, StreamHandler& handler);
  void decode(unsigned char c, StreamHandler& handler);
  // A control sequence that lies whole in bytes from the ESC at `at` on, in its common form
  // (no control, cancel or byte beyond ASCII inside), read in one go with the same result as
  // byte by byte: the position after it, or 0 to take the bytes one by one.
  std::size_t whole_control_sequence(std::string_view bytes, std::size_t at,
                                     StreamHandler& handler);
  void begin_escape();

  State state_ = State::kGround;
  EscapeSequence escape_;
  ControlSequence control_;
  // The character being decoded: bytes still to come, its total length, its bits so far.
  int utf8_remaining_ = 0;
  int utf8_length_ = 0;
  char32_t utf8_value_ = 0;
};

}  // namespace qel::terminal
