#pragma once
// The owner's Brannic reads: the room catalog, the inbox, the asks waiting on the owner, one
// message, a page of a thread and the views of a room. Each checks its input first, then needs
// the owner's seat, then runs `bn` once with fixed arguments and a fixed time-out and checks
// what it printed: a JSON value, or one fixed sentence.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::decide {

using Reply = Result<nlohmann::json>;

// 1 to 80 bytes of ASCII letters, digits, "-", "_", ".", ":"; not beginning with "-".
bool valid_id(std::string_view id);
// A message id beginning with "OBS-".
bool valid_thread_id(std::string_view id);
// "river", "state" or "tasks".
bool valid_room_view(std::string_view view);
// A room name that `bn` can take as an argument: the room rule, and no leading "-", which `bn`
// would read as an option.
bool room_argument(std::string_view room);

inline constexpr std::size_t CATALOG_ROOM_LIMIT = 128;

Reply rooms();
Reply inbox();
Reply waiting();
Reply message(std::string_view id);
Reply thread_page(std::string_view id, std::optional<std::int64_t> before);
Reply room_view(std::string_view room, std::string_view view);

}  // namespace qel::desktop::decide
