#pragma once
// The reading side of the presence journal: the tail of the file folded into one state per
// seat plus the newest rows. Nothing is kept between calls and reading never changes the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace qel::desktop::presence {

// Only this many bytes at the end of the journal are read.
inline constexpr std::uintmax_t TAIL_BYTES = 262'144;

// {"now", "rows": the last `limit` rows newest first as given, "seats": one state per seat,
// newest `at` first}. An act's start remembers its tool and say under its id (across seats)
// until the next act of that id.
nlohmann::json fold(const std::vector<nlohmann::json>& rows, std::size_t limit,
                    std::uint64_t now);

// The journal's rows in file order: from TAIL_BYTES before the end (the first, normally partial,
// line then dropped), up to the first line that is not UTF-8; lines that do not parse skipped.
// A missing or unreadable journal has none.
std::vector<nlohmann::json> tail_rows(const std::filesystem::path& dir);

// fold(tail_rows(dir), limit, now_ms()).
nlohmann::json recent_in(const std::filesystem::path& dir, std::size_t limit);

}  // namespace qel::desktop::presence
