#pragma once
// The revisions of one message state in a Brannic room: every message whose content begins
// with "[Message state:<subject>]". They are collected by paging backwards through the room
// with `bn read`, and every page is checked strictly: a page that breaks the paging rules ends
// the scan with a failure rather than a history with holes. The scan is bounded in pages, time
// and size; a scan that stops on a bound says it is not complete.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "desktop/agents/brannic_reads.h"

namespace qel::desktop::decide {

inline constexpr int HISTORY_PAGE_LIMIT = 10;
inline constexpr std::chrono::seconds HISTORY_TIME_BUDGET{25};
inline constexpr std::size_t HISTORY_SIZE_LIMIT = 2'097'152;

// A message id beginning with "OBS-", the room and "-".
bool valid_state_subject(std::string_view room, std::string_view subject);

// {"channel","complete","items"}, or a failure sentence.
Reply message_state_history(std::string_view room, std::string_view subject);

// One page for the cursor sent with it (none for the first page).
using PageFetcher = std::function<Reply(std::optional<std::int64_t> before)>;

// The scan itself over pages from `fetch`; `budget` is tested before each page.
Reply collect_message_states(std::string_view room, std::string_view marker,
                             const PageFetcher& fetch,
                             std::chrono::steady_clock::duration budget = HISTORY_TIME_BUDGET);

}  // namespace qel::desktop::decide
