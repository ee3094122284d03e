/*
 * Steps through the text one sequence at a time and fails at the first position that yields length
 * 0; empty text passes.
 */
#pragma once
// Whether bytes are valid UTF-8 text.

#include <string_view>

#include "protocol/utf8.h"

namespace qel::session {

inline bool valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    std::size_t length = protocol::utf8::sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace qel::session
