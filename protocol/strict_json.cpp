/*
 * Reads JSON in place by moving one cursor, p_, through a buffer that ends at end_, without
 * building a tree. Callers ask for the type they expect, and a mismatch or syntax error goes
 * through refuse, which keeps the first message and its position. Containers are opened with
 * begin_object or begin_array and walked with next_key or next_element until these return false,
 * which means either the closing character or a failure. Keys and values decode into separate
 * scratch buffers, so reading a plain string value leaves the current key intact. After the
 * outermost value, finish checks that only whitespace is left.
 */
#include "protocol/strict_json.h"

#include <bit>
#include <cstring>

#include "protocol/byte_list_window.h"
#include "protocol/utf8.h"

namespace qel::protocol::json {
namespace {

constexpr std::string_view kEof = "EOF while parsing a value";
constexpr std::string_view kBadCodePoint = "invalid unicode code point";
// Only containers skipped unread nest; the typed reader's depth is its types' depth.
constexpr int kMaxSkipDepth = 128;
// Found keys, tags and values quoted in a refusal are cut here, so that a refusal always fits
// in an error response.
constexpr std::size_t kMaxQuoted = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Bytes a string may hold as they are: not a quote, a backslash, a control character or
// the start of a multi-byte UTF-8 sequence.
bool is_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts text at most kMaxQuoted bytes long, never inside a UTF-8 sequence.
std::string cut(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  // text[end] is the first byte dropped. If a two-byte character occupies bytes 127 and 128, byte
  // 128 is a continuation, so end moves back to 127 and the whole character is left out.
  std::size_t end = kMaxQuoted;
  while (end > 0 && utf8::is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

std::string quoted(std::string_view text) { return "`" + cut(text) + "`"; }

// Two names are joined by "or", and three or more follow "one of". No names give an empty string,
// so unknown_field words that case itself.
std::string name_list(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 0) return out;
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

namespace detail {
std::string unknown_field(std::string_view key, const FieldNames& declared) {
  if (declared.count == 0) return "unknown field " + quoted(key) + ", there are no fields";
  return "unknown field " + quoted(key) + ", expected " +
         name_list(declared.names.data(), declared.count);
}
}  // namespace detail

// Line and column are worked out only when asked for, by rescanning from the start of the buffer,
// so successful reading pays nothing for them.
Error Reader::error() const {
  if (!failed_) return Error{"no error"};
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < error_at_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  // Columns count the bytes of the line up to and including the one at fault.
  const std::size_t column = static_cast<std::size_t>(error_at_ - line_start) + (error_at_ < end_);
  return Error{message_ + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

// Returns false so that callers can return its result directly. The position recorded is p_ as it
// stands, so a caller must move p_ to the fault first. Later refusals change nothing, which keeps
// the original cause.
bool Reader::refuse(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = p_;
  }
  return false;
}

void Reader::skip_whitespace() {
  while (p_ < end_ && is_whitespace(*p_)) ++p_;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_whitespace();
  if (p_ != end_) return refuse("trailing characters");
  return true;
}

bool Reader::literal(std::string_view word) {
  const std::size_t left = static_cast<std::size_t>(end_ - p_);
  const std::size_t n = std::min(left, word.size());
  // Only the bytes that exist are compared. Input ending in "tru" matches all three and is
  // reported as an early end, while "trux" is refused at the x. The search for the differing byte
  // needs no bound, since a difference within n bytes is already known.
  if (std::memcmp(p_, word.data(), n) != 0) {
    const char* start = p_;
    std::size_t i = 0;
    while (p_[i] == word[i]) ++i;
    p_ = start + i;
    return refuse("expected ident");
  }
  if (n < word.size()) {
    p_ = end_;
    return refuse(std::string(kEof));
  }
  // What follows the word is not looked at; in "truex" the x is left for the caller's next check
  // to refuse.
  p_ += n;
  return true;
}

// Scans one number by JSON's grammar from q; q ends after it.
bool Reader::scan_number(const char*& q, bool& integer) {
  integer = true;
  auto fail_at = [&](const char* at) {
    p_ = at;
    return refuse(at == end_ ? std::string(kEof) : std::string("invalid number"));
  };
  // On success p_ stays at the number's start, so callers can quote the text from p_ to q, and
  // must advance p_ themselves.
  q = p_;
  if (q < end_ && *q == '-') ++q;
  if (q == end_ || !is_digit(*q)) return fail_at(q);
  // A leading zero takes no more digits: 012 scans as 0, and the 1 is then refused where a
  // separator is expected.
  if (*q == '0') {
    ++q;
  } else {
    while (q < end_ && is_digit(*q)) ++q;
  }
  if (q < end_ && *q == '.') {
    // A fraction or an exponent makes the number non-integer whatever its value, so read_u64
    // refuses 1.0 and 1e3.
    integer = false;
    ++q;
    if (q == end_ || !is_digit(*q)) return fail_at(q);
    while (q < end_ && is_digit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integer = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !is_digit(*q)) return fail_at(q);
    while (q < end_ && is_digit(*q)) ++q;
  }
  return true;
}

// Builds the message for a value of the wrong kind and returns false on every path. Scalars are
// parsed before they are described, so a malformed one reports its own syntax error instead of a
// type mismatch.
bool Reader::wrong_type(std::string_view expected, std::string_view name) {
  skip_whitespace();
  if (p_ == end_) return refuse(std::string(kEof));
  const char* start = p_;
  std::string found;
  switch (*p_) {
    case '{':
      found = "map";
      break;
    case '[':
      found = "sequence";
      break;
    case '"': {
      std::string_view text;
      if (!parse_string(text, string_scratch_)) return false;
      // p_ is now past the closing quote, so the length leaves out both quotes: "ab" spans 4 bytes
      // and yields 2. The source text is quoted with its escapes undecoded.
      found = "string \"" + cut(std::string_view(start + 1, p_ - start - 2)) + "\"";
      break;
    }
    case 't':
    case 'f':
      if (!literal(*p_ == 't' ? "true" : "false")) return false;
      found = std::string("boolean `") + (*start == 't' ? "true" : "false") + "`";
      break;
    case 'n':
      if (!literal("null")) return false;
      found = "null";
      break;
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return refuse("expected value");
      const char* q = nullptr;
      bool integer = true;
      if (!scan_number(q, integer)) return false;
      found = std::string(integer ? "integer `" : "floating point `") +
              cut(std::string_view(start, q - start)) + "`";
      break;
    }
  }
  // Back to the value's start, so that the reported position is where the value begins, not where
  // it ends.
  p_ = start;
  std::string message = "invalid type: " + found + ", expected " + std::string(expected);
  if (!name.empty()) message += " " + std::string(name);
  return refuse(std::move(message));
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  skip_whitespace();
  if (p_ == end_) return refuse(std::string(kEof));
  const char first = *p_;
  if (!is_digit(first) && first != '-') return wrong_type(expected);
  const char* q = nullptr;
  bool integer = true;
  if (!scan_number(q, integer)) return false;
  if (!integer) return wrong_type(expected);
  const std::string_view text(p_, q - p_);
  std::uint64_t value = 0;
  // A negative integer, -0 included, is refused as an invalid value, not as a wrong type.
  bool in_range = first != '-';
  for (std::size_t i = 0; in_range && i < text.size(); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // passes and gives the 64-bit maximum, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      in_range = false;
    } else {
      value = value * 10 + digit;
    }
  }
  if (!in_range || value > max) {
    return refuse("invalid value: integer `" + cut(text) + "`, expected " + std::string(expected));
  }
  out = value;
  p_ = q;
  return true;
}

bool Reader::read(bool& out) {
  skip_whitespace();
  if (p_ < end_ && *p_ == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (p_ < end_ && *p_ == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  // A misspelt word such as "trux" also ends here, and wrong_type then reports the spelling.
  return wrong_type("a boolean");
}

// False has two meanings: another value or the end comes next, with only whitespace consumed and
// nothing refused, or a misspelt null was refused. In the first case the caller can go on to read
// the value.
bool Reader::read_null() {
  skip_whitespace();
  if (p_ == end_ || *p_ != 'n') return false;
  return literal("null");
}

bool Reader::parse_escape(std::string& out) {
  // p_ is at the backslash.
  ++p_;
  if (p_ == end_) return refuse(std::string(kEof));
  static constexpr std::string_view kLetters = "\"\\/bfnrt";
  // Parallel to kLetters: n stands at index 5 in one, and the newline at index 5 in the other.
  static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  const char c = *p_;
  if (const std::size_t i = kLetters.find(c); i != std::string_view::npos) {
    out.push_back(kMeanings[i]);
    ++p_;
    return true;
  }
  if (c != 'u') return refuse("invalid escape");
  ++p_;
  auto hex4 = [&](std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return refuse(std::string(kEof));
      const int digit = hex_value(*p_);
      if (digit < 0) return refuse("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
      ++p_;
    }
    return true;
  };
  std::uint32_t unit = 0;
  if (!hex4(unit)) return false;
  // A low surrogate is valid only as the second half of a pair, which is consumed below.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return refuse(std::string(kBadCodePoint));
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end_ - p_ < 2) return refuse(p_ == end_ ? std::string(kEof) : "invalid escape");
    if (p_[0] != '\\' || p_[1] != 'u') return refuse(std::string(kBadCodePoint));
    p_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return refuse(std::string(kBadCodePoint));
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(out, unit);
  return true;
}

// p_ is at the opening quote. `out` views the source when the string holds no escape, and
// `scratch` otherwise.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
  ++p_;
  // Marks the start of text not yet copied. Until an escape appears nothing is copied, and the
  // result can point straight into the source.
  const char* run = p_;
  bool escaped = false;
  for (;;) {
    while (p_ < end_ && is_plain(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ == end_) return refuse(std::string(kEof));
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(run, p_ - run);
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape only, since later ones add to what is already decoded. For
      // a\nb the scratch receives a, then the newline, and b at the closing quote.
      if (!escaped) scratch.clear();
      escaped = true;
      scratch.append(run, p_);
      if (!parse_escape(scratch)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) return refuse("control character (\\u0000-\\u001F) found while parsing a string");
    const std::size_t n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return refuse(std::string(kBadCodePoint));
    p_ += n;
  }
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '"') return wrong_type(expected);
  std::string_view text;
  if (!parse_string(text, string_scratch_)) return false;
  // Copied out because text may view string_scratch_, which the next escaped string overwrites.
  out.assign(text);
  return true;
}

bool Reader::read(std::string& out) { return read_string(out, "a string"); }

bool Reader::read_tag(std::string& tag) { return read_string(tag, "variant identifier"); }

bool Reader::begin_object(std::string_view expected, std::string_view name) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '{') return wrong_type(expected, name);
  ++p_;
  // A single flag serves all nesting levels: next_item clears it before an item is read, so an
  // inner container can set it again. An inner container must be walked to its close before the
  // outer one continues.
  container_start_ = true;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '[') return wrong_type(expected);
  ++p_;
  container_start_ = true;
  return true;
}

// Expects whitespace to be skipped already and leaves p_ just after the colon.
bool Reader::parse_key(std::string_view& key) {
  if (p_ == end_) return refuse(std::string(kEof));
  if (*p_ != '"') return refuse("key must be a string");
  if (!parse_string(key, key_scratch_)) return false;
  skip_whitespace();
  if (p_ == end_) return refuse(std::string(kEof));
  if (*p_ != ':') return refuse("expected `:`");
  ++p_;
  return true;
}

// Moves to the next item of the container begun last; false at its closing character.
bool Reader::next_item(char close) {
  // Stops the walk after a failed value even if the caller did not check it. As false also means a
  // normal close, callers tell the two apart by failed_.
  if (failed_) return false;
  skip_whitespace();
  if (p_ == end_) return refuse(std::string(kEof));
  const bool first = container_start_;
  container_start_ = false;
  if (*p_ == close) {
    ++p_;
    return false;
  }
  if (!first) {
    if (*p_ != ',') return refuse(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++p_;
    skip_whitespace();
    // Catches [1,] here, where the comma is known; otherwise the bracket would be taken for the
    // start of a value.
    if (p_ < end_ && *p_ == close) return refuse("trailing comma");
  }
  return true;
}

// The key may view key_scratch_, so it must be used or copied before another key is parsed,
// including keys inside the value that follows.
bool Reader::next_key(std::string_view& key) { return next_item('}') && parse_key(key); }

bool Reader::next_element() { return next_item(']'); }

bool Reader::read(std::vector<std::uint8_t>& out) {
  out.clear();
  if (!begin_array("a sequence")) return false;
  // This method does its own separator handling. Left set, the flag would make the enclosing
  // container's next step treat its comma as the start of a first item.
  container_start_ = false;
  // Every element takes at least two bytes with its separator, up to the first ']'.
  if (const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_))) {
    // For "7,255]" the bracket is at offset 5, so room for 3 is reserved and 2 are used. The
    // reservation is bounded by the input's size, not by a number the input states.
    out.reserve((static_cast<const char*>(close) - p_ + 1) / 2);
  }
  bool first = true;
  for (;;) {
    // The common case: one to three digits and a separator, no whitespace. Lengths vary at
    // random in binary output, so the digits are counted without branching on each one.
    while (end_ - p_ >= 4) {
      // Long stretches of plain elements go a window at a time.
      if (static_cast<std::size_t>(end_ - p_) >= kByteWindowReach) {
        std::uint8_t window[kByteWindowElements];
        std::size_t count = 0;
        if (const std::size_t used = read_byte_window(p_, window, count); used > 0) {
          out.insert(out.end(), window, window + count);
          // Lets the slow path see a bracket after the comma as a trailing comma, not as an empty
          // list.
          first = false;
          p_ += used;
          continue;
        }
      }
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      // The subtraction is unsigned, so characters below '0' wrap to large values and the single
      // test d < 10 covers both sides. The loop condition guarantees the four bytes.
      const unsigned d0 = u[0] - 0x30u, d1 = u[1] - 0x30u, d2 = u[2] - 0x30u, d3 = u[3] - 0x30u;
      const unsigned digits = (d0 < 10) | (unsigned{d1 < 10} << 1) | (unsigned{d2 < 10} << 2) |
                              (unsigned{d3 < 10} << 3);
      // Counts the digits before the first non-digit: "12,3" sets bits 0, 1 and 3, giving 2. Zero
      // means no digit here, and four means too long for a byte, so both go to the slow path.
      const int n = std::countr_one(digits);
      if (n == 0 || n == 4) break;
      // Place values by digit count; the digits past the count are multiplied by zero.
      static constexpr unsigned kPlace[3][4] = {{0, 1, 10, 100}, {0, 0, 1, 10}, {0, 0, 0, 1}};
      // For "12," n is 2, so this is 1*10 + 2*1 + 0. The separator's wrapped value is multiplied
      // by zero and disappears.
      const unsigned value = d0 * kPlace[0][n] + d1 * kPlace[1][n] + d2 * kPlace[2][n];
      const unsigned char separator = u[n];
      // Values above 255, leading zeros and other separators leave p_ unmoved, so the slow path
      // meets the same element and decides what to report.
      if (value > 255 || (d0 == 0 && n > 1) || (separator != ',' && separator != ']')) break;
      out.push_back(static_cast<std::uint8_t>(value));
      first = false;
      p_ += n + 1;
      if (separator == ']') return true;
    }
    // Anything else, one element at a time.
    skip_whitespace();
    if (p_ == end_) return refuse(std::string(kEof));
    // A bracket where an element should start is legal only before the first one, as in an empty
    // list.
    if (*p_ == ']') {
      if (!first) return refuse("trailing comma");
      ++p_;
      return true;
    }
    std::uint8_t byte = 0;
    if (!read(byte)) return false;
    out.push_back(byte);
    first = false;
    skip_whitespace();
    if (p_ == end_) return refuse(std::string(kEof));
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ != ',') return refuse("expected `,` or `]`");
    ++p_;
  }
}

// Passes over one value of whatever kind while still checking its syntax. It loops instead of
// recursing, so nesting does not use the call stack. Duplicate keys inside the skipped value are
// not noticed.
bool Reader::skip() {
  // One bit per open container: set for an object.
  std::uint64_t kinds[(kMaxSkipDepth + 63) / 64] = {};
  int depth = 0;
  auto in_object = [&] { return (kinds[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };
  std::string_view ignored;
  for (;;) {
    // A value starts here.
    skip_whitespace();
    if (p_ == end_) return refuse(std::string(kEof));
    bool value_done = true;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (depth == kMaxSkipDepth) return refuse("recursion limit exceeded");
        ++depth;
        // Depth 1 uses bit 0 of the first word, and depth 65 bit 0 of the second.
        const std::uint64_t bit = std::uint64_t{1} << ((depth - 1) % 64);
        if (object) {
          kinds[(depth - 1) / 64] |= bit;
        } else {
          // An object closed earlier at this depth may have left its bit set, as in [{"a":1},[2]].
          kinds[(depth - 1) / 64] &= ~bit;
        }
        ++p_;
        skip_whitespace();
        // An empty container closes here, the one place where a close may follow the opening;
        // after a comma, a value or a key is required.
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (object) {
          if (!parse_key(ignored)) return false;
          value_done = false;
        } else {
          value_done = false;
        }
        break;
      }
      case '"':
        if (!parse_string(ignored, string_scratch_)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return refuse("expected value");
        const char* q = nullptr;
        bool integer = true;
        if (!scan_number(q, integer)) return false;
        p_ = q;
        break;
      }
    }
    if (!value_done) continue;
    // After a value: close containers until one continues with another item.
    for (;;) {
      if (depth == 0) return true;
      skip_whitespace();
      if (p_ == end_) return refuse(std::string(kEof));
      const bool object = in_object();
      if (*p_ == ',') {
        ++p_;
        // The key and colon are consumed here, so the outer loop begins at a value in objects and
        // arrays alike.
        if (object) {
          skip_whitespace();
          if (!parse_key(ignored)) return false;
        }
        break;
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --depth;
        continue;
      }
      return refuse(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Scans the whole object for the tag, so the tag may stand anywhere among the keys, and then
// rewinds so that the fields can be read once their record is known. It must be called before the
// object's first key is taken, and the second walk meets the tag key again.
bool Reader::find_tag(std::string_view key, std::string& tag) {
  const Mark start = mark();
  bool found = false;
  std::string_view name;
  while (next_key(name)) {
    if (name == key) {
      if (found) return refuse("duplicate field " + quoted(key));
      found = true;
      if (!read_tag(tag)) return false;
    } else if (!skip()) {
      return false;
    }
  }
  // next_key also returns false on a syntax error; without this check, an error after the tag
  // would pass as success.
  if (failed_) return false;
  if (!found) return refuse("missing field " + quoted(key));
  rewind(start);
  return true;
}

}  // namespace qel::protocol::json
