/*
 * Collects the history of one message-state subject by paging backwards through a room, newest
 * revisions first by cursor. The entry function checks its arguments, builds the marker and
 * supplies a fetcher that runs the client's read command; the collector calls that fetcher page by
 * page and checks each revision before keeping it. Malformed data fails the whole request, while
 * running out of time, pages or size returns what was gathered with `complete` false. Only a null
 * `next_before` makes a result complete.
 */
#include "desktop/agents/message_states.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "desktop/agents/brannic_client.h"

namespace qel::desktop::decide {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t PAGE_ITEM_LIMIT = 200;

std::optional<std::int64_t> signed_64(const json& value) {
  // The unsigned case comes first because the library's is_number_integer is true for unsigned
  // numbers too. 9223372036854775808, one above the signed maximum, is refused instead of wrapping
  // to a negative.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// What is carried from page to page. The two views borrow the caller's text, which must outlive
// the scan.
struct Scan {
  std::string_view room, marker;
  std::optional<std::int64_t> cursor;  // sent with the current page
  std::set<std::string, std::less<>> seen;
  std::size_t total = 0;
  json items = json::array();
};

// A revision must belong to the room, start with the marker, carry an id not met before and lie
// strictly below the cursor its page was asked with. The first page has no cursor, so there only
// seq >= 1 applies.
bool valid_revision(const Scan& scan, const json& item, const std::string& id, std::int64_t seq) {
  const json* channel = member(item, "channel");
  const json* content = member(item, "content");
  return channel && channel->is_string() && channel->get_ref<const std::string&>() == scan.room &&
         valid_id(id) && seq >= 1 && (!scan.cursor || seq < *scan.cursor) && content &&
         content->is_string() && content->get_ref<const std::string&>().starts_with(scan.marker) &&
         !scan.seen.count(id);
}

json result(const Scan& scan, bool complete) {
  return json{{"channel", scan.room}, {"items", scan.items}, {"complete", complete}};
}

}  // namespace

bool valid_state_subject(std::string_view room, std::string_view subject) {
  // For room "ops" the subject has to begin "OBS-ops-". The order matters: substr throws when its
  // offset is past the end, and each starts_with proves the length the next substr needs.
  return valid_id(subject) && subject.starts_with("OBS-") &&
         subject.substr(4).starts_with(room) && subject.substr(4 + room.size()).starts_with("-");
}

Reply collect_message_states(std::string_view room, std::string_view marker,
                             const PageFetcher& fetch, Clock::duration budget) {
  Scan scan{room, marker};
  const auto start = Clock::now();
  for (int page_number = 0; page_number < HISTORY_PAGE_LIMIT; ++page_number) {
    // Time is checked only between pages, so a fetch under way can run past the budget.
    if (Clock::now() - start > budget) break;
    auto page = fetch(scan.cursor);
    if (!page) return page;
    const json* items = page->is_object() ? member(*page, "items") : nullptr;
    if (!items || !items->is_array()) return fail("Invalid history page");
    const json* next_value = member(*page, "next_before");
    if (!next_value) return fail("History coverage unavailable");
    std::optional<std::int64_t> next;
    if (!next_value->is_null()) {
      next = signed_64(*next_value);
      if (!next) return fail("Invalid history cursor");
    }
    if (items->size() > PAGE_ITEM_LIMIT) return fail("History page exceeded limit");

    std::optional<std::int64_t> smallest;
    for (const json& item : *items) {
      const json* id = item.is_object() ? member(item, "id") : nullptr;
      if (!id || !id->is_string()) return fail("Invalid revision id");
      const json* seq_value = member(item, "seq");
      auto seq = seq_value ? signed_64(*seq_value) : std::nullopt;
      if (!seq) return fail("Invalid revision cursor");
      const std::string& name = id->get_ref<const std::string&>();
      if (!valid_revision(scan, item, name, *seq)) return fail("Invalid history revision");
      scan.seen.insert(name);
      // Size is counted as compact JSON; the replace handler keeps invalid UTF-8 from throwing in
      // dump.
      scan.total += item.dump(-1, ' ', false, json::error_handler_t::replace).size();
      // The item that crosses the limit is left out of the result.
      if (scan.total > HISTORY_SIZE_LIMIT) return result(scan, false);
      scan.items.push_back(item);
      smallest = smallest ? std::min(*smallest, *seq) : *seq;
    }

    if (!next) return result(scan, true);
    // An empty page with a further cursor is accepted only if it reports a positive `scanned`; a
    // missing or unusable count is taken as 0.
    std::int64_t scanned = 0;
    if (const json* value = member(*page, "scanned")) scanned = signed_64(*value).value_or(0);
    // The cursor must fall on each page and may not exceed the smallest seq just seen, or
    // revisions would repeat. After a page asked with 100 whose smallest seq is 61, a next cursor
    // of 61 passes and 62 fails.
    if (*next < 1 || (scan.cursor && *next >= *scan.cursor) || (items->empty() && scanned <= 0) ||
        (smallest && *next > *smallest)) {
      return fail("Invalid history cursor");
    }
    scan.cursor = next;
  }
  return result(scan, false);
}

Reply message_state_history(std::string_view room, std::string_view subject) {
  if (!room_argument(room) || !valid_state_subject(room, subject)) {
    return fail("Invalid message-state subject");
  }
  const std::string marker = "[Message state:" + std::string(subject) + "]";
  if (!handle()) return fail("Owner Brannic seat unavailable");
  const std::string name(room);
  return collect_message_states(room, marker, [&](std::optional<std::int64_t> before) -> Reply {
    // The limit of 200 equals PAGE_ITEM_LIMIT; asking for more would let a full page be refused by
    // the collector.
    std::vector<std::string> arguments = {"read",  name,  "--json",   "--state", "all",
                                          "--limit", "200", "--starts", marker};
    if (before) arguments.insert(arguments.end(), {"--before", std::to_string(*before)});
    auto output = run("read", arguments, 10s);
    if (!output) return output.error();
    // With exceptions turned off, unparsable output comes back as a discarded value, which is
    // tested next.
    json page = json::parse(*output, nullptr, false);
    if (page.is_discarded()) return fail("State history unavailable");
    return page;
  });
}

}  // namespace qel::desktop::decide
