#pragma once
// The Brannic room-name rule, shared by the Brannic routes and the workspace layout store.

#include <string_view>

namespace qel::desktop::decide {

// 1 to 40 bytes, each a lower-case ASCII letter, an ASCII digit or "-". A hyphen may stand
// anywhere, also first: callers that pass the name on as an argument refuse a leading "-"
// themselves.
bool valid_room(std::string_view room);

}  // namespace qel::desktop::decide
