/*
 * Walks each block and calls the StreamHandler in stream order for text runs, decoded characters,
 * controls and sequences. feed lets ground take whole stretches while no sequence is open and
 * otherwise passes single bytes to sequence_byte. A control sequence that lies whole in the block
 * takes a shortcut through whole_control_sequence, which has to give the same result as the
 * byte-by-byte path, so a change to one needs its match in the other. The open sequence and the
 * half-decoded character live in members, which is what lets a block end anywhere.
 */
#include "terminal/stream_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "terminal/text.h"

namespace qel::terminal {
namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kBell = 0x07;

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool cancels(unsigned char c) { return c == 0x18 || c == 0x1A; }

// The length of the run of printable ASCII at the start of bytes, sixteen bytes at a time.
std::size_t printable_run_sse2(const char* bytes, std::size_t size) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // As signed bytes, everything below 0x20 and everything from 0x80 is less than 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  // DEL is positive as a signed byte, so the comparison with space misses it and it needs a test
  // of its own.
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; at + 16 <= size; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(chunk, space), _mm_cmpeq_epi8(chunk, del));
    const int mask = _mm_movemask_epi8(special);
    // Bit i of the mask stands for byte i, so the lowest set bit is the first byte that ends the
    // run: with CR as the third byte the result is at + 2. The builtin is undefined for 0, hence
    // the test first.
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (at < size && printable(static_cast<unsigned char>(bytes[at]))) ++at;
  return at;
}

#if defined(__x86_64__)
// The same, thirty-two bytes at a time, where the processor has the instructions.
__attribute__((target("avx2"))) std::size_t printable_run_avx2(const char* bytes,
                                                               std::size_t size) {
  // AVX2 has only a signed greater-than, so the operands are swapped: space > chunk means chunk <
  // space.
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
    const __m256i special =
        _mm256_or_si256(_mm256_cmpgt_epi8(space, chunk), _mm256_cmpeq_epi8(chunk, del));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // Fewer than 32 bytes are left here. A clean run of 50 is read as 32 here, 16 in the SSE2 loop
  // and 2 singly.
  return at + printable_run_sse2(bytes + at, size - at);
}

// Set during static initialisation. A call made before that reads false and takes the SSE2 path,
// with the same result.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

std::size_t printable_run(const char* bytes, std::size_t size) {
  return kHasAvx2 ? printable_run_avx2(bytes, size) : printable_run_sse2(bytes, size);
}
#else
std::size_t printable_run(const char* bytes, std::size_t size) {
  return printable_run_sse2(bytes, size);
}
#endif

}  // namespace

// The loop ends because ground always returns a position beyond the one it was given.
void StreamParser::feed(std::string_view bytes, StreamHandler& handler) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::kGround) {
      at = ground(bytes, at, handler);
      continue;
    }
    sequence_byte(static_cast<unsigned char>(bytes[at]), handler);
    ++at;
  }
}

// Takes at most one text run and the one byte or control sequence after it; `at` must be inside
// bytes. For "ab" CR LF the first call reports the text and CR and returns 3, the second reports
// LF.
std::size_t StreamParser::ground(std::string_view bytes, std::size_t at, StreamHandler& handler) {
  // A control or sequence right after text (CR LF, SGR) needs no scan.
  const std::size_t run = printable(static_cast<unsigned char>(bytes[at]))
                              ? printable_run(bytes.data() + at, bytes.size() - at)
                              : 0;
  if (run > 0) {
    // Text cuts off a half-decoded character, and its replacement has to be reported before the
    // run to keep stream order.
    if (utf8_remaining_ != 0) {
      utf8_remaining_ = 0;
      handler.character(kReplacementCharacter);
    }
    handler.text(bytes.substr(at, run));
    at += run;
    // Without this return the next line would read past the end.
    if (at == bytes.size()) return at;
  }
  const auto c = static_cast<unsigned char>(bytes[at]);
  if (c >= 0x80) {
    decode(c, handler);
  } else if (c == 0x00 || c == 0x7F) {
    // Ignored, also inside a character.
  } else {
    utf8_remaining_ = 0;
    if (c == kEscape) {
      // On 0 nothing has been reported yet, so the slow path can start over from the byte after
      // ESC.
      if (const std::size_t end = whole_control_sequence(bytes, at, handler)) return end;
      begin_escape();
    } else if (!cancels(c)) {
      handler.control(c);
    }
  }
  return at + 1;
}

// Fills control_ directly and leaves state_ at kGround throughout. For ESC [ 3 1 m it stores the
// single parameter 31 and returns at + 5. A failed attempt leaves half-filled fields behind, which
// is harmless because the slow path resets the counts itself.
std::size_t StreamParser::whole_control_sequence(std::string_view bytes, std::size_t at,
                                                 StreamHandler& handler) {
  const std::size_t size = bytes.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = at + 1;
  if (i >= size || byte(i) != '[') return 0;
  ++i;
  ControlSequence& sequence = control_;
  sequence.leader_count = 0;
  sequence.intermediate_count = 0;
  for (; i < size && byte(i) >= 0x3C && byte(i) <= 0x3F; ++i) {
    if (sequence.leader_count < ControlSequence::kMaxLeaders) {
      sequence.leaders[sequence.leader_count] = static_cast<char>(byte(i));
    }
    ++sequence.leader_count;
  }
  sequence.parameter_count = 0;
  // One parameter is open from the start, so ESC [ m reports a single missing one.
  sequence.parameters[0] = ControlSequence::kMissing;
  for (; i < size; ++i) {
    const unsigned char c = byte(i);
    std::int64_t& parameter = sequence.parameters[sequence.parameter_count];
    if (c >= '0' && c <= '9') {
      if (parameter == ControlSequence::kMissing) parameter = 0;
      parameter = static_cast<std::int64_t>(static_cast<std::uint64_t>(parameter) * 10 +
                                            static_cast<std::uint64_t>(c - '0'));
    } else if (c == ':' || c == ';') {
      // The bit marks the parameter before the colon: 4:3 stores 4 | 0x80000000, then 3. A missing
      // parameter still reads as missing once the bit is masked off.
      if (c == ':') parameter |= ControlSequence::kMore;
      // The sixteenth separator ends the sequence unreported, and the bytes after it are read as
      // ordinary output.
      if (++sequence.parameter_count == ControlSequence::kMaxParameters) return i + 1;
      sequence.parameters[sequence.parameter_count] = ControlSequence::kMissing;
    } else {
      break;
    }
  }
  if (i >= size) return 0;
  // Until here the count was the index of the open parameter; now it is their number.
  ++sequence.parameter_count;
  for (; i < size && byte(i) >= 0x20 && byte(i) <= 0x2F; ++i) {
    if (sequence.intermediate_count < EscapeSequence::kMaxIntermediates) {
      sequence.intermediates[sequence.intermediate_count] = static_cast<char>(byte(i));
    }
    ++sequence.intermediate_count;
  }
  // A control, ESC or other unexpected byte needs the slow path, which also reports controls
  // before the sequence they stand in.
  if (i >= size || byte(i) < 0x40 || byte(i) > 0x7E) return 0;
  sequence.final = static_cast<char>(byte(i));
  handler.control_sequence(sequence);
  return i + 1;
}

void StreamParser::begin_escape() {
  state_ = State::kEscape;
  // Old bytes stay in the array, so readers must stop at the count, and at the array's size when
  // the count is larger.
  escape_.intermediate_count = 0;
}

// Takes bytes from 0x80 up. E2 82 AC starts with length 3 and value 2, grows to 0x82 and then to
// 0x20AC, which is reported.
void StreamParser::decode(unsigned char c, StreamHandler& handler) {
  if (c < 0xC0) {
    if (utf8_remaining_ == 0) {
      handler.character(kReplacementCharacter);
      return;
    }
    utf8_value_ = (utf8_value_ << 6) | (c & 0x3F);
    if (--utf8_remaining_ > 0) return;
    // Indexed by length, to reject overlong forms: C0 80 gives 0, below 0x80, and becomes U+FFFD.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t value = utf8_value_;
    if (value < kSmallest[utf8_length_] || value == 0xFFFE || value == 0xFFFF) {
      value = kReplacementCharacter;
    }
    value = valid_code_point(value);
    // C1 controls written as UTF-8 are no characters to show.
    if (value >= 0x80 && value < 0xA0) return;
    handler.character(value);
    return;
  }
  // A new lead byte ends the unfinished character first, so E2 FF reports two replacements.
  if (utf8_remaining_ != 0) {
    utf8_remaining_ = 0;
    handler.character(kReplacementCharacter);
  }
  if (c >= 0xF8) {
    handler.character(kReplacementCharacter);
    return;
  }
  utf8_length_ = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  utf8_remaining_ = utf8_length_ - 1;
  // Keeps the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  utf8_value_ = c & (0x7F >> utf8_length_);
}

void StreamParser::sequence_byte(unsigned char c, StreamHandler& handler) {
  // What every state does with these, strings aside.
  if (state_ == State::kString || state_ == State::kStringEscape) {
    if (cancels(c)) {
      state_ = State::kGround;
    } else if (c == kEscape) {
      if (state_ == State::kStringEscape) {
        begin_escape();  // the string is abandoned; this ESC starts a sequence
      } else {
        state_ = State::kStringEscape;
      }
    } else if (state_ == State::kString) {
      if (c == kBell) state_ = State::kGround;
    } else if (c == '\\') {
      state_ = State::kGround;
    } else if (c >= 0x20 && c != 0x7F) {
      // The string ends, and its ESC starts a sequence with this byte.
      begin_escape();
      // Recurses once at most, since the state is now kEscape. In ESC ] 0 ESC [ the second [ thus
      // opens a control sequence.
      sequence_byte(c, handler);
    }
    return;
  }
  if (c == 0x00 || c == 0x7F) return;
  if (cancels(c)) {
    state_ = State::kGround;
    return;
  }
  if (c == kEscape) {
    begin_escape();
    return;
  }
  if (c < 0x20) {
    // The state stays as it is: ESC [ 1 CR m reports CR first, then the sequence with parameter 1.
    handler.control(c);
    return;
  }

  switch (state_) {
    case State::kEscape:
      // P and ] open a string even after intermediate bytes; X, ^ and _ are then final bytes
      // instead.
      if (c == 'P' || c == ']' ||
          (escape_.intermediate_count == 0 && (c == 'X' || c == '^' || c == '_'))) {
        state_ = State::kString;
      } else if (c == '[') {
        state_ = State::kLeader;
        control_.leader_count = 0;
        control_.intermediate_count = 0;
      } else if (c <= 0x2F) {
        if (escape_.intermediate_count < EscapeSequence::kMaxIntermediates) {
          escape_.intermediates[escape_.intermediate_count] = static_cast<char>(c);
        }
        ++escape_.intermediate_count;
      } else if (c < 0x7F) {
        escape_.final = static_cast<char>(c);
        // The state is reset before the call, so at_rest() already holds inside the handler. The
        // sequence is passed by reference to a member that the next one overwrites.
        state_ = State::kGround;
        handler.escape(escape_);
      }  // bytes from 0x80 are passed over
      return;
    case State::kLeader:
      if (c >= 0x3C && c <= 0x3F) {
        if (control_.leader_count < ControlSequence::kMaxLeaders) {
          control_.leaders[control_.leader_count] = static_cast<char>(c);
        }
        ++control_.leader_count;
        return;
      }
      // The first byte that is no leader opens parameter 0 and is then handled as a parameter byte
      // itself.
      state_ = State::kParameters;
      control_.parameter_count = 0;
      control_.parameters[0] = ControlSequence::kMissing;
      [[fallthrough]];
    case State::kParameters: {
      // The index stays below kMaxParameters because the separator that would reach it ends the
      // sequence.
      std::int64_t& parameter = control_.parameters[control_.parameter_count];
      if (c >= '0' && c <= '9') {
        if (parameter == ControlSequence::kMissing) parameter = 0;
        // The library's long arithmetic, wrapping as it does.
        parameter = static_cast<std::int64_t>(static_cast<std::uint64_t>(parameter) * 10 +
                                              static_cast<std::uint64_t>(c - '0'));
        return;
      }
      if (c == ':' || c == ';') {
        if (c == ':') parameter |= ControlSequence::kMore;
        if (++control_.parameter_count == ControlSequence::kMaxParameters) {
          // The library would store the next parameter past its array: the sequence ends
          // here, and what follows is ordinary output.
          state_ = State::kGround;
          return;
        }
        control_.parameters[control_.parameter_count] = ControlSequence::kMissing;
        return;
      }
      ++control_.parameter_count;
      state_ = State::kIntermediate;
      [[fallthrough]];
    }
    case State::kIntermediate:
      if (c <= 0x2F) {
        if (control_.intermediate_count < EscapeSequence::kMaxIntermediates) {
          control_.intermediates[control_.intermediate_count] = static_cast<char>(c);
        }
        ++control_.intermediate_count;
        return;
      }
      state_ = State::kGround;
      if (c >= 0x40 && c <= 0x7E) {
        control_.final = static_cast<char>(c);
        handler.control_sequence(control_);
      }  // any other byte makes the sequence invalid
      return;
    // Not reached: feed sends ground bytes to ground, and the string states return above.
    case State::kGround:
    case State::kString:
    case State::kStringEscape:
      return;
  }
}

}  // namespace qel::terminal
