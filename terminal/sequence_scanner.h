#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel::terminal {

// Follows the output stream just far enough to know where escape sequences and UTF-8
// characters end, so that a block which stops inside one can keep its unfinished end back
// for the next block: the parser then sits between sequences whenever a block has been
// written, which is when the screen may add sequences of its own. It also points out the
// sequences the screen must look at before the parser sees them.
class SequenceScanner {
 public:
  // An unfinished sequence longer than this is written as it comes.
  static constexpr std::size_t kMaxHeld = 4096;
  // The parser keeps this many parameters of a control sequence and writes past its array
  // with more.
  static constexpr int kMaxParameters = 16;

  struct Sequence {
    enum class Kind : std::uint8_t {
      kRepeat,         // CSI Pn b: repeat the preceding character
      kAlignmentTest,  // ESC # 8: fill the screen with E
      // A control sequence up to the separator its parser has no room for.
      kTooManyParameters,
      kStyle,  // CSI Ps m: colours and attributes (only reported when it starts in the block)
      // OSC, DCS, SOS, PM or APC up to its terminator, or the part of an open one in the block.
      // The screen keeps nothing of them, and the library mishandles some (an ESC and a NUL
      // inside a string make it read before its input), so they never reach it.
      kString,
    };
    std::size_t begin;  // offsets into the scanned bytes
    std::size_t end;
    Kind kind;
  };

  // Scans bytes that follow everything scanned so far and returns how many bytes at their end
  // form an unfinished sequence or character to hold back (0 if none). Held bytes must be
  // scanned again, in front of the next block.
  std::size_t scan(std::string_view bytes);

  // The sequences of interest that the last scan found complete, in order.
  const std::vector<Sequence>& found() const { return found_; }

  // True while the stream is inside a sequence that was too long to hold back, or inside a
  // string.
  bool inside_sequence() const { return state_ != State::kGround; }

 private:
  // The states of the terminal library's parser, which this scanner follows byte for byte.
  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kLeader,        // CSI, before its parameters
    kParameters,    // CSI parameters
    kIntermediate,  // CSI intermediate bytes
    kString,        // OSC, DCS, SOS, PM or APC
    kStringEscape,  // ESC inside a string, and the ignored bytes after it
  };
  void finish(std::size_t start, std::size_t end, Sequence::Kind kind);

  State state_ = State::kGround;
  // Of the open sequence: the intermediate bytes of an escape sequence, and whether a control
  // sequence has had neither leader nor intermediate bytes.
  std::uint8_t intermediates_ = 0;
  bool hash_intermediate_ = false;
  bool plain_control_sequence_ = true;
  int separators_ = 0;
  std::vector<Sequence> found_;
};

}  // namespace qel::terminal
