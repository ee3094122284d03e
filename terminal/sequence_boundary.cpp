#include "terminal/sequence_boundary.h"

#include <cstring>

namespace qel::terminal {
namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kBell = 0x07;

// CAN and SUB abandon any sequence.
bool cancels(unsigned char c) { return c == 0x18 || c == 0x1A; }

// Bytes of an unfinished UTF-8 character at the end of text.
std::size_t unfinished_character(std::string_view text) {
  const std::size_t most = text.size() < 3 ? text.size() : 3;
  for (std::size_t back = 1; back <= most; ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const std::size_t length = (c & 0xE0) == 0xC0   ? 2
                               : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4
                                                    : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::size_t SequenceBoundary::scan(std::string_view bytes) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t start = kNone;  // where the open sequence began, if within these bytes
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::kGround) {
      const void* found = std::memchr(bytes.data() + at, kEscape, bytes.size() - at);
      if (found == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      start = at++;
      state_ = State::kEscape;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[at]);
    switch (state_) {
      case State::kEscape:
        if (c == kEscape) {
          start = at;
        } else if (cancels(c)) {
          state_ = State::kGround;
        } else if (c == '[') {
          state_ = State::kControlSequence;
        } else if (c == ']' || c == 'P') {
          state_ = State::kString;
        } else if (c >= 0x30) {
          state_ = State::kGround;  // final byte
        }  // controls are carried out inside the sequence; 0x20-0x2F are intermediates
        break;
      case State::kControlSequence:
        if (c == kEscape) {
          start = at;
          state_ = State::kEscape;
        } else if (cancels(c) || c >= 0x40) {
          state_ = State::kGround;  // final byte, or a byte that ends the sequence anyway
        }
        break;
      case State::kString:
        if (c == kBell || cancels(c)) {
          state_ = State::kGround;
        } else if (c == kEscape) {
          state_ = State::kStringEscape;
        }
        break;
      case State::kStringEscape:
        if (c == '\\') {
          state_ = State::kGround;
        } else {
          // The string ends and its ESC starts a new sequence with this byte.
          start = at > 0 ? at - 1 : kNone;
          state_ = State::kEscape;
          continue;
        }
        break;
      case State::kGround:
        break;
    }
    ++at;
  }
  if (state_ == State::kGround) return unfinished_character(bytes);
  if (start == kNone || bytes.size() - start > kMaxHeld) return 0;
  state_ = State::kGround;
  return bytes.size() - start;
}

}  // namespace qel::terminal
