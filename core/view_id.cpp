/*
 * Tests the length before looking at every byte, so empty text and non-ASCII UTF-8 are both
 * refused.
 */
#include "core/view_id.h"

#include <algorithm>

namespace qel::core {

bool valid_view_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace qel::core
