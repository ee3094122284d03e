#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::terminal {

// Follows the output stream just far enough to know where escape sequences and UTF-8
// characters end, so that a block which stops inside one can keep its unfinished end back
// for the next block. The parser then sits between sequences whenever a block has been
// written, which is when the screen may add sequences of its own.
class SequenceBoundary {
 public:
  // An unfinished sequence longer than this is written as it comes.
  static constexpr std::size_t kMaxHeld = 4096;

  // Scans bytes that follow everything scanned so far and returns how many bytes at their end
  // form an unfinished sequence or character to hold back (0 if none). Held bytes must be
  // scanned again, in front of the next block.
  std::size_t scan(std::string_view bytes);

  // True while the stream is inside a sequence that was too long to hold back.
  bool inside_sequence() const { return state_ != State::kGround; }

 private:
  enum class State : std::uint8_t { kGround, kEscape, kControlSequence, kString, kStringEscape };
  State state_ = State::kGround;
};

}  // namespace qel::terminal
