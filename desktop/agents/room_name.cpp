/*
 * Checks a room name by length and by plain character ranges, so the locale plays no part.
 */
#include "desktop/agents/room_name.h"

#include <algorithm>

namespace qel::desktop::decide {

bool valid_room(std::string_view room) {
  if (room.empty() || room.size() > 40) return false;
  return std::all_of(room.begin(), room.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace qel::desktop::decide
