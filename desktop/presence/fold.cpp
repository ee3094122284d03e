/*
 * Turns the end of the presence journal into a snapshot for readers. tail_rows() reads and parses
 * the last stretch of the file, and fold() walks those rows in file order, so a later row of a
 * seat replaces its earlier state. Rows are treated as untyped input: members that are missing or
 * of the wrong type become null or a default instead of raising an error. Only the local map of
 * started acts links one row to another.
 */
#include "desktop/presence/fold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "desktop/storage/private_file.h"
#include "desktop/presence/journal.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::presence {
namespace {

using nlohmann::json;

// The key is thus present in the result even when the row lacks it, which unsigned_at() relies on
// for "at".
json member_or_null(const json& row, const char* name) {
  auto found = row.find(name);
  return found == row.end() ? json(nullptr) : *found;
}

std::string string_or(const json& row, const char* name, const std::string& otherwise) {
  auto found = row.find(name);
  return found != row.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

// A negative, fractional, textual or null "at" counts as no time at all. The const operator[]
// requires the key to exist, and fold() sets it in every state.
std::optional<std::uint64_t> unsigned_at(const json& state) {
  const json& at = state["at"];
  if (!at.is_number_unsigned()) return std::nullopt;
  return at.get<std::uint64_t>();
}

}  // namespace

json fold(const std::vector<json>& rows, std::size_t limit, std::uint64_t now) {
  // A vector rather than a map, so that seats keep the order of their first appearance, which
  // decides ties in the sort below.
  std::vector<std::pair<std::string, json>> states;
  std::map<std::string, std::pair<std::string, std::string>> started;  // act id -> (tool, say)

  for (const json& row : rows) {
    if (!row.is_object()) continue;
    auto seat = row.find("seat");
    // Such a row adds no seat state, but it still appears under "rows", which is copied from the
    // input unfiltered.
    if (seat == row.end() || !seat->is_string()) continue;
    json state = {{"seat", *seat}, {"at", member_or_null(row, "at")},
                  {"device", member_or_null(row, "device")}};
    const std::string kind = string_or(row, "kind", "");
    if (kind == "act") {
      const std::string id = string_or(row, "id", "");
      std::string tool, say;
      auto status = row.find("status");
      if (status != row.end() && *status == "start") {
        tool = string_or(row, "tool", "");
        say = string_or(row, "say", "");
        started[id] = {tool, say};
      } else {
        std::pair<std::string, std::string> remembered;
        // If a start of "a1" had tool "edit" and its "ok" row names none, the state still shows
        // "edit". The entry is then erased, so another "ok" for "a1" without a tool gets an empty
        // string.
        if (auto entry = started.find(id); entry != started.end()) {
          remembered = std::move(entry->second);
          started.erase(entry);
        }
        tool = string_or(row, "tool", remembered.first);
        say = string_or(row, "say", remembered.second);
      }
      state["tool"] = tool;
      state["say"] = say;
      state["status"] = member_or_null(row, "status");
      state["attention"] = member_or_null(row, "attention");
      state["reply"] = member_or_null(row, "reply");
    } else if (kind == "say") {
      state["say"] = member_or_null(row, "say");
      state["status"] = "ok";
    } else {
      // Any other kind lands here, including a missing one, not just "done".
      state["status"] = "done";
    }
    const std::string& name = seat->get_ref<const std::string&>();
    auto known = std::find_if(states.begin(), states.end(),
                              [&](const auto& entry) { return entry.first == name; });
    if (known != states.end()) {
      // The state is replaced whole: a "say" after an act drops that act's tool and reply instead
      // of merging them.
      known->second = std::move(state);
    } else {
      states.emplace_back(name, std::move(state));
    }
  }

  // Times 5, none and 9 come out as 9, 5, none; equal or missing times keep their earlier order
  // because the sort is stable.
  std::stable_sort(states.begin(), states.end(), [](const auto& left, const auto& right) {
    auto a = unsigned_at(left.second), b = unsigned_at(right.second);
    if (a && b) return *a > *b;
    return a.has_value() && !b.has_value();
  });

  json newest = json::array();
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer rows than the
  // limit. With 10 rows and a limit of 3, first is 7 and the loop copies rows 9, 8 and 7.
  const std::size_t first = rows.size() > limit ? rows.size() - limit : 0;
  for (std::size_t index = rows.size(); index > first; --index) newest.push_back(rows[index - 1]);
  json seats = json::array();
  for (auto& entry : states) seats.push_back(std::move(entry.second));
  return json{{"now", now}, {"rows", std::move(newest)}, {"seats", std::move(seats)}};
}

std::vector<json> tail_rows(const std::filesystem::path& dir) {
  std::vector<json> rows;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which is then turned away
  // by the type check.
  OwnedDescriptor file(::open((dir / "presence.jsonl").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return rows;
  struct stat status {};
  std::uintmax_t length = 0;
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    length = static_cast<std::uintmax_t>(status.st_size);
  } else if (::fstat(file.get(), &status) == 0) {
    return rows;  // a FIFO or device there is no journal
  }
  // A journal of 300000 bytes is read from 37856 on; one of exactly TAIL_BYTES starts at 0 and
  // loses no line.
  const std::uintmax_t start = length >= TAIL_BYTES ? length - TAIL_BYTES : 0;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return rows;

  std::string content;
  char buffer[65'536];
  // Reading goes on to the end of the file rather than to the length measured above, so lines
  // appended meanwhile are included.
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }

  std::size_t at = 0;
  // The first line goes even if start happens to fall on a line boundary, since the bytes before
  // it are not seen. Without any newline nothing is left to parse.
  if (start != 0) {
    const std::size_t newline = content.find('\n');
    at = newline == std::string::npos ? content.size() : newline + 1;
  }
  while (at < content.size()) {
    std::size_t newline = content.find('\n', at);
    // A last line without its newline is still tried.
    const std::size_t end = newline == std::string::npos ? content.size() : newline;
    std::string_view line(content.data() + at, end - at);
    at = newline == std::string::npos ? content.size() : newline + 1;
    if (!valid_utf8(line)) break;
    // With exceptions turned off, a broken or empty line gives a discarded value, and the loop
    // moves on to the next line.
    json row = json::parse(line, nullptr, false);
    if (!row.is_discarded()) rows.push_back(std::move(row));
  }
  return rows;
}

json recent_in(const std::filesystem::path& dir, std::size_t limit) {
  return fold(tail_rows(dir), limit, now_ms());
}

}  // namespace qel::desktop::presence
