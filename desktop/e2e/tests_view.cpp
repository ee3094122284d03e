/*
 * Derives the state of the end-to-end tests from scripts, run directories and lock files, and
 * starts new runs. list_in builds a summary per script, while runs_in turns the paths from runs_of
 * into JSON through run_view. start_in makes the same name and script checks as runs_in, then
 * holds start_mutex while it checks running, spawns the program and writes the pid that later
 * calls of running read. The variants without a directory argument work on qel_dir().
 */
#include "desktop/e2e/tests_view.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/storage/private_file.h"
#include "desktop/presence/qel_dir.h"
#include "desktop/process/spawn.h"
#include "desktop/text/utf8.h"

extern char** environ;

namespace qel::desktop::tests_view {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limits how many runs have their files read for one runs_in call; runs_of itself returns them
// all.
constexpr std::size_t RUNS_SHOWN = 10;

std::mutex start_mutex;  // the running check, the spawn and the lock write of one start

// These are the code points with Unicode's White_Space property; the zero width space U+200B is
// not among them.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Leading white space (Unicode) removed; `text` must be UTF-8.
std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    char32_t scalar;
    // `at` moves only after a scalar has proved to be white space, so it stops at the first byte
    // of the first other scalar.
    if (!next_scalar(text, next, scalar) || !unicode_space(scalar)) break;
    at = next;
  }
  return text.substr(at);
}

// Scans forward and moves `end` only past scalars that are not white space, so inner spaces stay
// and trailing ones fall off: "a b  " ends at 3. Blank text leaves `end` at 0 and gives an empty
// view.
std::string_view trim(std::string_view text) {
  text = trim_start(text);
  std::size_t end = 0, at = 0;
  while (at < text.size()) {
    char32_t scalar;
    if (!next_scalar(text, at, scalar)) break;
    if (!unicode_space(scalar)) end = at;
  }
  return text.substr(0, end);
}

// The whole text must be digits that fit 64 bits. from_chars takes no sign for an unsigned value,
// so "+5" and "-5" fail, while "007" is read as 7.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The lines are views into `text`, so the caller's string must outlive them. Empty lines are kept,
// but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

json summary(const fs::path& dir, const std::string& name, const fs::path& script) {
  std::optional<std::string> content = read_regular_without_blocking(script);
  // A script that cannot be read or is not UTF-8 is still listed, as if it were empty. Past this
  // line the trim functions get valid UTF-8, since splitting at a newline byte never cuts a
  // scalar.
  if (!content || !valid_utf8(*content)) content = std::string();
  std::optional<std::string> about;
  std::size_t steps = 0;
  bool native = false;
  for (std::string_view line : lines_of(*content)) {
    std::string_view trimmed = trim(line);
    if (!trimmed.empty() && trimmed.front() == '#') {
      // The first comment wins even when it is blank: a lone "#" sets `about` to "" and later
      // comments no longer replace it.
      if (!about) about = std::string(trim(trimmed.substr(1)));
    } else if (!trimmed.empty()) {
      ++steps;
    }
    // One such line is enough for the native lane, and the space is part of the match, so
    // "application" does not count.
    if (trim_start(line).substr(0, 4) == "app ") native = true;
  }
  // Sorted newest first, so the front is the last run. It is viewed without steps, which saves
  // reading steps.jsonl for the list.
  std::vector<fs::path> all_runs = runs_of(dir, name);
  // Given to fs::exists so that a failed lookup reads as no memory file instead of throwing.
  std::error_code error;
  return json{{"name", name},
              {"about", about.value_or("")},
              {"steps", steps},
              {"lane", native ? "native" : "browser"},
              {"memory", fs::exists(tests_dir(dir) / (name + ".memory.json"), error)},
              {"running", running(dir, name)},
              {"last", all_runs.empty() ? json(nullptr) : run_view(all_runs.front(), false)}};
}

std::string text_of_path(const fs::path& path) { return lossy_utf8(path.native()); }

std::optional<fs::path> on_search_path(const std::string& name) {
  const char* value = ::getenv("PATH");
  // An unset PATH falls back to these two directories. An empty entry, as in "/a::/b", means the
  // working directory.
  std::string_view entries = value ? value : "/bin:/usr/bin";
  while (true) {
    std::size_t colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    fs::path candidate = fs::path(entry.empty() ? "." : std::string(entry)) / name;
    // An empty name would leave just the directory, which can pass the X_OK check, so it is
    // excluded first.
    if (!name.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

std::vector<std::string> environment_with_seat() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    // An inherited seat is dropped before the new one is added; with two entries of the same name
    // it would depend on the child which one it reads.
    if (std::string_view(*entry).starts_with("QEL_SEAT=")) continue;
    entries.emplace_back(*entry);
  }
  entries.emplace_back("QEL_SEAT=tests");
  return entries;
}

// Call this after valid_name, as both callers do, because the name becomes part of a path.
bool script_exists(const fs::path& dir, std::string_view name) {
  std::error_code error;
  return fs::exists(tests_dir(dir) / (std::string(name) + ".e2e"), error);
}

}  // namespace

// Names are joined into script, lock and run paths. With "/" and "." ruled out, a name cannot lead
// out of those directories. The ranges are spelled out so that the locale plays no part.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

fs::path tests_dir(const fs::path& dir) { return dir / "e2e-tests"; }

fs::path lock(const fs::path& dir, std::string_view name) {
  return dir / "e2e" / ("." + std::string(name) + ".running");
}

bool running(const fs::path& dir, std::string_view name) {
  std::optional<std::string> content = read_regular_without_blocking(lock(dir, name));
  // A missing or unreadable lock means that the test is not running.
  if (!content || !valid_utf8(*content)) return false;
  std::string_view text = trim(*content);
  // from_chars does not accept a plus sign, so one is removed here: "+12" is read as 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The 32-bit type makes from_chars report larger numbers as out of range, so they are refused
  // and not cut down to some other pid.
  std::int32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  // 0 and negative numbers name process groups, never one run.
  return pid > 0 && ::kill(pid, 0) == 0;
}

std::vector<fs::path> runs_of(const fs::path& dir, std::string_view name) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  const std::string prefix = std::string(name) + "-";
  std::error_code error;
  fs::directory_iterator entries(dir / "e2e", error);
  // A missing e2e directory simply means no runs.
  if (error) return {};
  for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
    // A read error in the middle ends the scan, and the runs found so far are still returned.
    if (error) break;
    const std::string file_name = lossy_utf8(entry->path().filename().native());
    if (!file_name.starts_with(prefix)) continue;
    if (auto started = parse_u64(std::string_view(file_name).substr(prefix.size()))) {
      found.emplace_back(*started, entry->path());
    }
  }
  // Different names can carry the same number, such as t-7 and t-007; the stable sort leaves those
  // in directory order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });
  std::vector<fs::path> paths;
  for (auto& run : found) paths.push_back(std::move(run.second));
  return paths;
}

json run_view(const fs::path& run, bool with_steps) {
  const std::string name = lossy_utf8(run.filename().native());
  // The last dash is the one before the start time, since the test's name may contain dashes
  // itself: "checkout-flow-300" gives 300.
  const std::size_t dash = name.rfind('-');
  std::optional<std::uint64_t> started;
  if (dash != std::string::npos) started = parse_u64(std::string_view(name).substr(dash + 1));
  json result = nullptr;
  if (std::optional<std::string> text = read_regular_without_blocking(run / "result.json")) {
    // The false argument makes a parse error return a discarded value instead of throwing. A
    // missing, half-written or invalid result.json thus ends up as null.
    result = json::parse(*text, nullptr, false);
    if (result.is_discarded()) result = nullptr;
  }
  // The elements of a braced list are evaluated in order, so `state` looks at `result` before the
  // entry below moves it away. Keep them in this order.
  json view = {{"started", started ? json(*started) : json(nullptr)},
               {"state", result.is_null() ? "running or stopped" : "done"},
               {"result", std::move(result)}};
  if (with_steps) {
    json steps = json::array();
    // Kept in a named string because lines_of returns views into it.
    const std::string text = read_regular_without_blocking(run / "steps.jsonl").value_or("");
    for (std::string_view line : lines_of(text)) {
      json step = json::parse(line, nullptr, false);
      // Bad lines are dropped one by one, so an incomplete last line does not hide the steps
      // before it.
      if (!step.is_discarded()) steps.push_back(std::move(step));
    }
    view["steps"] = std::move(steps);
  }
  return view;
}

json list_in(const fs::path& dir) {
  json tests = json::array();
  std::vector<std::pair<std::string, fs::path>> scripts;
  std::error_code error;
  fs::directory_iterator entries(tests_dir(dir), error);
  if (!error) {
    for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(error)) {
      if (error) break;
      const fs::path& path = entry->path();
      if (path.extension() != ".e2e") continue;
      const std::string stem = path.stem().native();
      // A script whose name runs_in and start_in would refuse is not listed either.
      if (!valid_utf8(stem) || !valid_name(stem)) continue;
      scripts.emplace_back(stem, path);
    }
  }
  // Directory order is unspecified, so the pairs are sorted by name. The comparison is bytewise
  // and puts "B" before "a".
  std::sort(scripts.begin(), scripts.end());
  for (const auto& [name, path] : scripts) tests.push_back(summary(dir, name, path));
  return json{{"dir", text_of_path(tests_dir(dir))}, {"tests", std::move(tests)}};
}

json list() { return list_in(qel_dir()); }

Result<json> runs_in(const fs::path& dir, std::string_view name) {
  if (!valid_name(name)) return fail("test name: letters, digits, - and _");
  if (!script_exists(dir, name)) return fail("no test " + std::string(name));
  json views = json::array();
  std::vector<fs::path> all = runs_of(dir, name);
  for (std::size_t i = 0; i < all.size() && i < RUNS_SHOWN; ++i) {
    views.push_back(run_view(all[i], true));
  }
  return json{{"name", name}, {"running", running(dir, name)}, {"runs", std::move(views)}};
}

Result<json> runs(std::string_view name) { return runs_in(qel_dir(), name); }

fs::path program() {
  const char* value = ::getenv("QEL_VESK_BIN");
  if (value != nullptr && valid_utf8(value)) {
    const std::string given = value;
    // A value with a slash is used as it stands; if nothing is there, the failure appears when
    // start_in spawns it.
    if (given.find('/') != std::string::npos) return given;
    return on_search_path(given).value_or(fs::path(given));
  }
  const char* home = ::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path();
  return base / ".local/bin/qel-vesk";
}

Result<json> start_in(const fs::path& dir, std::string_view name) {
  if (!valid_name(name)) return fail("test name: letters, digits, - and _");
  if (!script_exists(dir, name)) return fail("no test " + std::string(name));
  // Held until the function returns, so the next start sees the pid written by this one. The mutex
  // covers this process alone.
  std::lock_guard serialised(start_mutex);
  if (running(dir, name)) return fail(std::string(name) + " is already running");

  const fs::path binary = program();
  std::error_code ignored;
  fs::create_directories(dir / "e2e", ignored);
  // Passed to spawn by pointer, so it has to stay alive through that call.
  const std::vector<std::string> environment = environment_with_seat();
  const fs::path script = tests_dir(dir) / (std::string(name) + ".e2e");
  auto child = spawn({.argv = {binary.native(), "test", script.native()},
                      .stdin_mode = Stdio::null,
                      .stdout_mode = Stdio::null,
                      .stderr_mode = Stdio::null,
                      .environment = &environment});
  // Returns before the lock file is opened, so a failed start leaves an earlier lock as it was.
  if (!child) return fail("qel-vesk could not start: " + child.message());

  const pid_t pid = child->pid;
  const std::string pid_text = std::to_string(pid);
  // Nothing is locked on the descriptor: what counts is the pid in the file. O_TRUNC removes the
  // previous one, so a shorter pid does not keep old digits behind it.
  OwnedDescriptor lock_file(
      ::open(lock(dir, name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (lock_file.get() >= 0) (void)!::write(lock_file.get(), pid_text.data(), pid_text.size());
  lock_file.close();
  // An unreaped child would remain a zombie that still answers signal 0, and running would keep
  // reporting true. The thread is detached so that the caller does not wait for the run to end.
  std::thread([pid] { wait_child(pid); }).detach();
  return json{{"ok", true}, {"started", name}};
}

Result<json> start(std::string_view name) { return start_in(qel_dir(), name); }

}  // namespace qel::desktop::tests_view
