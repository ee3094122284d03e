/*
 * Turns transcript lines into a compact list of events and finds the offsets to read from. A read
 * takes complete lines one by one, skips those that are not UTF-8 or that a cheap scan shows to be
 * without events, and parses the rest in full. The offset it returns is the starting point for the
 * next read. Tool inputs leave here only as a short hash, and message texts not at all.
 */
#include "desktop/agents/transcript_events.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "desktop/agents/agent_bindings.h"
#include "desktop/agents/json_scan.h"
#include "desktop/agents/transcript_json.h"
#include "desktop/agents/transcript_lines.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::agent_log {
namespace {

using nlohmann::json;

constexpr std::size_t TIMESTAMP_LIMIT = 40;
constexpr std::size_t TOOL_NAME_LIMIT = 48;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointer refers into the given document, so it is valid only while that document lives
// unchanged.
const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A missing object, a missing key and a negative, fractional or non-number value all become null,
// so the event keeps the same set of fields.
json unsigned_or_null(const json* object, const char* key) {
  const json* value = object ? member(*object, key) : nullptr;
  return value && value->is_number_unsigned() ? *value : json(nullptr);
}

json compact_event(const json& line, const std::string& at) {
  const json* metadata = member(line, "compactMetadata");
  return {{"kind", "compact"},
          {"at", at},
          {"before", unsigned_or_null(metadata, "preTokens")},
          {"after", unsigned_or_null(metadata, "postTokens")},
          {"durationMs", unsigned_or_null(metadata, "durationMs")}};
}

json input_event(const std::string& at) { return {{"kind", "input"}, {"at", at}}; }

// Every event needs a string value "user" (a role), "compact_boundary" (a subtype) or
// "tool_use" (an item type) somewhere in its line. Most lines of a transcript are the agent's
// answers with none of them; a scan finds that without building their documents.
class EventWords {
 public:
  void open(bool) {}
  void close(std::size_t) {}
  void key(const JsonText&) {}
  void value(JsonKind kind, std::size_t, std::size_t, const JsonText* text) {
    // Only values count, not keys, and at any depth. A word found in an unrelated field merely
    // costs a full parse; it gives no event by itself.
    if (kind == JsonKind::string && !found_) {
      found_ = equals(*text, "user") || equals(*text, "compact_boundary") ||
               equals(*text, "tool_use");
    }
  }
  bool found() const { return found_; }

 private:
  bool found_ = false;
};

// False only for a line that is one JSON document without any of those words, which gives no
// event; a line the scan refuses is left to the full parse.
bool may_give_events(std::string_view line) {
  EventWords words;
  return !scan_json(line, words, LINE_NESTING_LIMIT) || words.found();
}

}  // namespace

std::string category(std::string_view tool) {
  // Exact names are tested before the looser prefix and substring rules below, so those cannot
  // change the category of a listed tool.
  if (is_one_of(tool, {"Bash", "BashOutput", "KillShell"})) return "shell";
  if (is_one_of(tool, {"Read", "Edit", "Write", "Glob", "Grep", "NotebookEdit", "MultiEdit"})) {
    return "files";
  }
  if (is_one_of(tool, {"WebFetch", "WebSearch"})) return "browser";
  if (is_one_of(tool, {"Agent", "Task", "Workflow", "SendMessage"})) return "agent";
  if (is_one_of(tool, {"TodoWrite", "TaskCreate", "TaskUpdate", "TaskList"})) return "tasks";
  if (tool.starts_with("mcp__claude-in-chrome")) return "browser";
  // Matches anywhere in the name, but after the browser prefix, which wins when a name has both.
  if (tool.find("brannic") != std::string_view::npos) return "brannic";
  return "other";
}

std::string tool_name(std::string_view tool) {
  std::string kept;
  for (char c : tool) {
    // The limit counts kept characters, not those read: "a b/c" becomes "abc" and uses three of
    // the 48.
    if (kept.size() == TOOL_NAME_LIMIT) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == ':' || c == '-') {
      kept.push_back(c);
    }
  }
  return kept;
}

std::string sig(std::string_view tool, const json& input) {
  std::string text(tool);
  // Invalid UTF-8 in the input is replaced, because the default handler would throw. The default
  // JSON object sorts its keys, so their order in the transcript does not change the hash.
  text += input.dump(-1, ' ', false, json::error_handler_t::replace);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Six bytes give twelve digits, high half first: a byte of 0x3f adds "3" and then "f".
  for (std::size_t i = 0; i < 6; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

// Tool events follow the order of the items, and a line adds at most one input event, after them.
// A new kind of event also needs its word in the scan above, or its lines may be skipped before
// they get here.
void reduce(std::string_view line, json& events) {
  json parsed = parse_line(line);
  if (parsed.is_discarded()) return;
  const std::string* timestamp = string_member(parsed, "timestamp");
  // The timestamp is copied into the events as it stands, so its length is bounded here, before
  // anything is added.
  if (!timestamp || timestamp->size() > TIMESTAMP_LIMIT) return;
  const std::string& at = *timestamp;
  // A compaction line ends here, whatever message it may also carry.
  if (const std::string* subtype = string_member(parsed, "subtype");
      subtype && *subtype == "compact_boundary") {
    events.push_back(compact_event(parsed, at));
    return;
  }
  const json* message = member(parsed, "message");
  const std::string* role_text = message ? string_member(*message, "role") : nullptr;
  const std::string role = role_text ? *role_text : std::string();
  const json* content = message ? member(*message, "content") : nullptr;
  // Meta lines give no input event, but their tool calls and results still count.
  const bool meta = is_true(parsed, "isMeta");
  if (role == "user" && content && content->is_string() && !meta) {
    events.push_back(input_event(at));
    return;
  }
  bool typed = false;
  if (content && content->is_array()) {
    for (const json& item : *content) {
      const std::string* type = string_member(item, "type");
      if (!type) continue;
      if (*type == "tool_use" && role == "assistant") {
        const std::string* id = string_member(item, "id");
        const std::string* name = string_member(item, "name");
        // A call without a usable id or name is skipped alone; the items after it are still read.
        if (!id || !name || !id_ok(*id)) continue;
        const json* input = member(item, "input");
        events.push_back({{"kind", "tool"},
                          {"phase", "start"},
                          {"at", at},
                          {"id", *id},
                          {"tool", tool_name(*name)},
                          {"category", category(*name)},
                          {"sig", sig(*name, input ? *input : json(nullptr))}});
      } else if (*type == "tool_result" && role == "user") {
        const std::string* id = string_member(item, "tool_use_id");
        if (!id || !id_ok(*id)) continue;
        events.push_back({{"kind", "tool"},
                          {"phase", "end"},
                          {"at", at},
                          {"id", *id},
                          {"error", is_true(item, "is_error")}});
      } else if (*type == "text" && role == "user" && !meta) {
        typed = true;
      }
    }
  }
  // Several text items in one message are a single input, hence a flag and not an event for each.
  if (typed) events.push_back(input_event(at));
}

Result<std::uint64_t> tail_start(int fd, std::uint64_t window) {
  auto size = file_size(fd);
  if (!size) return size.error();
  // Also keeps the subtraction below from wrapping when the window is larger than the file.
  if (window >= *size) return std::uint64_t{0};
  // For a size of 100 and a window of 30, reading begins at 70; if the next newline is at 75, the
  // result is 76.
  TranscriptLines lines(fd, *size - window);
  std::string line;
  auto next = lines.next(line);
  if (!next) return next.error();
  // No newline after the window's start: the touched line runs to the end of the file.
  if (*next != TranscriptLines::Next::line) return *size;
  // The file may grow after its size was taken, so the result is held to that size.
  return std::min(*size, lines.position());
}

Result<EventsRead> read_events(int fd, std::uint64_t offset) {
  EventsRead result;
  auto size = file_size(fd);
  if (!size) return size.error();
  result.size = *size;
  // An offset past the end, as after the file was cut short, starts at the end instead of failing.
  const std::uint64_t start = std::min(offset, *size);
  TranscriptLines lines(fd, start);
  std::string line;
  // Both limits are checked between lines, so the last line may overshoot them: with 1,999 events
  // so far, a line with three tool calls brings the total to 2,002.
  while (lines.position() - start < READ_BYTE_LIMIT && result.events.size() < READ_EVENT_LIMIT) {
    auto next = lines.next(line);
    if (!next) return next.error();
    if (*next != TranscriptLines::Next::line) break;
    // A line that is refused here has still been consumed, so it cannot hold up later reads.
    if (valid_utf8(line) && may_give_events(line)) reduce(line, result.events);
  }
  // Taken after the loop, so it covers lines without events too, and a poll that finds none still
  // moves forward.
  result.next = lines.position();
  return result;
}

}  // namespace qel::desktop::agent_log
