/*
 * Walks a raw query pair by pair, decodes each key and value, and stores the integers of declared
 * keys through the pointers the caller passed. The first problem ends the walk with a 400 reply,
 * so targets filled by earlier pairs keep their values then. The error texts name the cause: an
 * empty value, a bad digit, a number out of range, a duplicate or an unknown key.
 */
#include "desktop/http/query.h"

#include <limits>
#include <string>

#include "desktop/http/percent.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {
namespace {

// A decoded key or value as text: bytes that do not form UTF-8 become U+FFFD.
std::string decode_text(std::string_view text) {
  std::string bytes = form_decode(text);
  return valid_utf8(bytes) ? bytes : lossy_utf8(bytes);
}

// Integer text as the standard parser reads it: an optional sign, then decimal digits only.
std::optional<std::string> parse_integer(std::string_view text, bool allow_negative,
                                         std::int64_t& signed_out, std::uint64_t& unsigned_out) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return "invalid digit found in string";
    if (negative && !allow_negative) return "invalid digit found in string";
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum never wraps: at 1844674407370955161 a next digit 5
    // still fits and 6 does not. The loop goes on after an overflow, so a later non-digit is still
    // reported as an invalid digit.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (allow_negative) {
    // The negative side reaches one further: 2^63 is allowed after "-", but only 2^63 - 1 without
    // it.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit) {
      return negative ? "number too small to fit in target type"
                      : "number too large to fit in target type";
    }
    // Negates in unsigned arithmetic, because 2^63 has no positive signed counterpart to negate.
    signed_out =
        negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return std::nullopt;
  }
  if (overflow) return "number too large to fit in target type";
  unsigned_out = magnitude;
  return std::nullopt;
}

HttpResponse refusal(std::string_view reason) {
  return HttpResponse::text(400, "Failed to deserialize query string: " + std::string(reason));
}

std::string key_list(std::initializer_list<QueryKey> keys) {
  std::string list;
  std::size_t index = 0;
  for (const QueryKey& key : keys) {
    // Three keys read "one of `a`, `b` or `c`"; a single key stands alone as "`a`".
    if (index > 0) list += index + 1 == keys.size() ? " or " : ", ";
    list += "`" + std::string(key.name) + "`";
    ++index;
  }
  return keys.size() == 0 ? "there are no fields" : (keys.size() == 1 ? "" : "one of ") + list;
}

}  // namespace

std::optional<HttpResponse> read_query(std::string_view raw, std::initializer_list<QueryKey> keys,
                                       UnknownQueryKeys unknown) {
  // Emptied first because a filled target is what marks a key as already seen below.
  for (const QueryKey& key : keys) {
    if (key.unsigned_value) key.unsigned_value->reset();
    if (key.signed_value) key.signed_value->reset();
  }
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its key or value.
    std::string name = decode_text(pair.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : decode_text(pair.substr(equals + 1));
    const QueryKey* declared = nullptr;
    for (const QueryKey& key : keys) {
      if (key.name == name) declared = &key;
    }
    if (!declared) {
      if (unknown == UnknownQueryKeys::refuse) {
        return refusal("unknown field `" + name + "`, expected " + key_list(keys));
      }
      continue;
    }
    bool seen = declared->unsigned_value ? declared->unsigned_value->has_value()
                                         : declared->signed_value->has_value();
    // Checked before the value is parsed, so "a=1&a=x" is refused as a duplicate, not for its
    // digit.
    if (seen) return refusal("duplicate field `" + name + "`");
    std::int64_t signed_number = 0;
    std::uint64_t unsigned_number = 0;
    if (auto problem = parse_integer(value, declared->signed_value != nullptr, signed_number,
                                     unsigned_number)) {
      return refusal(*problem);
    }
    if (declared->signed_value) {
      *declared->signed_value = signed_number;
    } else {
      *declared->unsigned_value = unsigned_number;
    }
  }
  return std::nullopt;
}

}  // namespace qel::desktop
