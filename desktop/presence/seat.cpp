/*
 * Tests a seat against explicit ASCII ranges, so the locale has no influence and bytes of
 * multibyte characters are refused.
 */
#include "desktop/presence/seat.h"

namespace qel::desktop::vesk {

bool valid_seat(std::string_view seat) {
  if (seat.empty() || seat.size() > 32) return false;
  for (char c : seat) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!fits) return false;
  }
  return true;
}

}  // namespace qel::desktop::vesk
