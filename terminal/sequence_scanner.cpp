#include "terminal/sequence_scanner.h"

#include <cstring>

namespace qel::terminal {
namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kBell = 0x07;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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

void SequenceScanner::finish(std::size_t start, std::size_t end, Sequence::Kind kind) {
  // A sequence whose start went to the parser in an earlier block: drop what is left of it.
  found_.push_back({start == kNone ? 0 : start, end, kind});
}

std::size_t SequenceScanner::scan(std::string_view bytes) {
  found_.clear();
  std::size_t start = kNone;  // where the open sequence began, if within these bytes
  std::size_t string_escape = kNone;
  auto end_string = [&](std::size_t end) {
    finish(start, end, Sequence::Kind::kString);
    start = kNone;
    state_ = State::kGround;
  };
  std::size_t at = 0;
  auto open_escape = [&](std::size_t escape_at) {
    start = escape_at;
    state_ = State::kEscape;
    intermediates_ = 0;
    hash_intermediate_ = false;
  };
  for (; at < bytes.size(); ++at) {
    if (state_ == State::kGround) {
      const void* escape = std::memchr(bytes.data() + at, kEscape, bytes.size() - at);
      if (escape == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(escape) - bytes.data());
      open_escape(at);
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c == 0x00 || c == 0x7F) continue;  // ignored everywhere
    if (cancels(c)) {
      if (state_ == State::kString || state_ == State::kStringEscape) {
        end_string(at + 1);
      } else {
        state_ = State::kGround;
      }
      continue;
    }
    if (c == kEscape) {
      if (state_ == State::kString) {
        state_ = State::kStringEscape;
        string_escape = at;
      } else {
        open_escape(at);
      }
      continue;
    }
    if (c == kBell && state_ == State::kString) {
      end_string(at + 1);
      continue;
    }
    if (state_ == State::kString || (state_ == State::kStringEscape && c < 0x20)) {
      continue;  // the string's content, controls included, goes nowhere
    }
    if (c < 0x20) continue;  // other controls are carried out without leaving the sequence

    if (state_ == State::kStringEscape) {
      if (c == '\\') {
        end_string(at + 1);
        continue;
      }
      // The string ends, and its ESC starts a new escape sequence with this byte.
      end_string(string_escape);
      open_escape(string_escape);
    }
    switch (state_) {
      case State::kEscape:
        if (c == 'P' || c == ']' || (intermediates_ == 0 && (c == 'X' || c == '^' || c == '_'))) {
          state_ = State::kString;
        } else if (c == '[') {
          state_ = State::kLeader;
          plain_control_sequence_ = true;
          separators_ = 0;
        } else if (c >= 0x20 && c <= 0x2F) {
          hash_intermediate_ = intermediates_ == 0 && c == '#';
          ++intermediates_;
        } else if (intermediates_ == 0 && c >= 0x40 && c < 0x60) {
          state_ = State::kGround;  // a C1 control written as ESC and a letter
        } else if (c >= 0x30 && c < 0x7F) {
          if (intermediates_ == 1 && hash_intermediate_ && c == '8') {
            finish(start, at + 1, Sequence::Kind::kAlignmentTest);
          }
          state_ = State::kGround;
        }  // bytes from 0x80 are passed over
        break;
      case State::kLeader:
        if (c >= 0x3C && c <= 0x3F) {
          plain_control_sequence_ = false;
          break;
        }
        state_ = State::kParameters;
        [[fallthrough]];
      case State::kParameters:
        if (c >= '0' && c <= '9') break;
        if (c == ':' || c == ';') {
          if (++separators_ == kMaxParameters) {
            // What follows reaches the parser as text once this part is taken out.
            finish(start, at + 1, Sequence::Kind::kTooManyParameters);
            state_ = State::kGround;
          }
          break;
        }
        state_ = State::kIntermediate;
        [[fallthrough]];
      case State::kIntermediate:
        if (c >= 0x20 && c <= 0x2F) {
          plain_control_sequence_ = false;
          break;
        }
        if (plain_control_sequence_) {
          if (c == 'b') finish(start, at + 1, Sequence::Kind::kRepeat);
          if (c == 'm' && start != kNone) finish(start, at + 1, Sequence::Kind::kStyle);
        }
        state_ = State::kGround;  // the final byte, or a byte that makes the sequence invalid
        break;
      case State::kString:
      case State::kStringEscape:
      case State::kGround:
        break;
    }
  }
  if (state_ == State::kGround) return unfinished_character(bytes);
  if (state_ == State::kString || state_ == State::kStringEscape) {
    // An open string is dropped as far as it goes and never held. Only an ESC inside it, with
    // the ignored bytes after it, waits for the byte that decides whether it ends the string or
    // starts a sequence (a tail longer than the limit loses its ESC and the string goes on).
    std::size_t keep = 0;
    if (state_ == State::kStringEscape && bytes.size() - string_escape <= kMaxHeld) {
      keep = bytes.size() - string_escape;
    }
    finish(start, bytes.size() - keep, Sequence::Kind::kString);
    state_ = State::kString;
    return keep;
  }
  if (start == kNone || bytes.size() - start > kMaxHeld) return 0;
  state_ = State::kGround;
  return bytes.size() - start;
}

}  // namespace qel::terminal
