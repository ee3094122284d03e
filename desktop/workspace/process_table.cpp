/*
 * Turns the text of a process listing into records and answers two questions about a single
 * process. processes runs ps and hands its output to parse_process_table, which cuts it into lines
 * and words; cwd_of asks the kernel through /proc instead. Nothing is kept between calls, so
 * results describe the moment they were taken.
 */
#include "desktop/workspace/process_table.h"

#include <unistd.h>

#include <charconv>
#include <limits.h>

#include "desktop/sessions/session_command.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::recipes {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts a word only when the whole of it is a number: "12x" stops early at the x, and a sign or
// a value above 4294967295 fails in from_chars.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<ProcessEntry> parse_process_table(std::string_view output) {
  std::vector<ProcessEntry> table;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    auto parts = words(line);
    ProcessEntry entry;
    if (parts.size() < 2 || !parse_u32(parts[0], entry.pid) ||
        !parse_u32(parts[1], entry.parent)) {
      continue;
    }
    // Words 0 and 1 are the ids, so "  12  1 claude   -c" gives pid 12, parent 1 and "claude -c".
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (i > 2) entry.command_line += ' ';
      entry.command_line += parts[i];
    }
    table.push_back(std::move(entry));
  }
  return table;
}

Result<std::vector<ProcessEntry>> processes() {
  CommandLimits limits;
  limits.output_limit = 64u << 20;
  auto ran = run_command("/bin/ps", {"-A", "-o", "pid=,ppid=,args="}, std::nullopt, limits);
  if (!ran) return ran.error();
  return parse_process_table(lossy_utf8(ran->out));
}

std::optional<std::string> cwd_of(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char target[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as a failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(length));
  // A removed directory reads "<path> (deleted)"; there is no directory to go back to.
  constexpr std::string_view deleted = " (deleted)";
  // The suffix alone proves nothing, since a directory may really be named that way; only if the
  // path as read does not exist is it taken as removed.
  if (path.size() > deleted.size() && path.ends_with(deleted) && ::access(path.c_str(), F_OK) != 0) {
    return std::nullopt;
  }
  return lossy_utf8(path);
}

bool is_claude(std::string_view command_line) {
  auto parts = words(command_line);
  std::string_view first = parts.empty() ? std::string_view() : parts.front();
  std::size_t slash = first.rfind('/');
  std::string_view last = slash == std::string_view::npos ? first : first.substr(slash + 1);
  return last == "claude";
}

}  // namespace qel::desktop::recipes
