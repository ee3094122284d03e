/*
 * Splits UTF-8 into grapheme clusters with utf8proc. Counting and cutting share walk, which
 * reports where clusters begin, so both see the same boundaries.
 */
#include "app/logic/graphemes.h"

#include <utf8proc.h>

namespace qel::app {
namespace {

// Calls `at_break(offset)` at the start of every cluster after the first and returns the
// count; stops early when `at_break` answers false.
template <class AtBreak>
std::size_t walk(std::string_view text, AtBreak at_break) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t offset = 0, count = 0;
  utf8proc_int32_t previous = -1, state = 0;
  while (left > 0) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t length = utf8proc_iterate(p + offset, left, &code);
    // A malformed byte is stepped over singly, so the loop moves on. It is a cluster of its own
    // and also forces a break after it: "a", 0xFF, "b" counts as 3.
    if (length <= 0) {
      length = 1;
      code = -1;
    }
    const bool starts = previous < 0 || code < 0 || utf8proc_grapheme_break_stateful(previous, code, &state);
    if (starts) {
      if (count > 0 && !at_break(offset)) return count;
      ++count;
    }
    // The break rules carry state between code points, which must not reach across a malformed
    // byte.
    if (code < 0) state = 0;
    previous = code < 0 ? -1 : code;
    offset += static_cast<std::size_t>(length);
    left -= length;
  }
  return count;
}

}  // namespace

std::size_t grapheme_count(std::string_view text) {
  return walk(text, [](std::size_t) { return true; });
}

std::string grapheme_prefix(std::string_view text, std::size_t limit) {
  // Needed because `seen` starts at 1 and would never equal 0, so the whole text would come back.
  if (limit == 0) return {};
  std::size_t end = text.size();
  // walk does not report the first cluster. For "abc" and limit 2, the break at offset 1 raises
  // `seen` to 2 and the break at offset 2 ends the prefix there.
  std::size_t seen = 1;
  walk(text, [&](std::size_t offset) {
    if (seen == limit) {
      end = offset;
      return false;
    }
    ++seen;
    return true;
  });
  return std::string(text.substr(0, end));
}

}  // namespace qel::app
