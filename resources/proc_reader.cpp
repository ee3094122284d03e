/*
 * Samples a /proc tree into one set of machine figures and a list of process figures. The
 * constructor fixes the units and the boot time; refresh then drives each round: it measures the
 * elapsed time, reads the machine, lists the numeric directory entries and has read_process read
 * each one. CPU use is a difference against counters kept from the round before, so a process
 * shows 0 when it is first seen. A process that cannot be read is left out of the round.
 */
#include "resources/proc_reader.h"

#include "resources/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace qel::resources {
namespace {

bool read_file(const std::string& path, std::string& out) { return read_whole(path, out) == 0; }

std::optional<std::string> read_link(const std::string& path) {
  char buffer[4096];
  ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a result that fills the buffer may be
  // incomplete and counts as a failure.
  if (length < 0 || static_cast<std::size_t>(length) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  return parse_number<std::uint64_t>(text);
}

// Splits at runs of spaces.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\n') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
    // Neither inner loop steps over a newline, so without this break the outer loop would never
    // end. It also limits the split to the first line.
    if (at < line.size() && line[at] == '\n') break;
  }
  return out;
}

// The first number after "<key>" at the start of a line, as in "MemTotal:  16 kB".
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The key must begin the line, so "write_bytes:" does not match inside
    // "cancelled_write_bytes:".
    if (line.substr(0, key.size()) == key) {
      auto words = fields(line.substr(key.size()));
      if (words.empty()) return std::nullopt;
      return parse_unsigned(words[0]);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The kernel's "kB" is 1024 bytes; a missing figure counts as 0.
std::uint64_t kib(std::optional<std::uint64_t> value) { return value.value_or(0) * 1024; }

}  // namespace

ProcReader::ProcReader(std::filesystem::path root)
    : root_(std::move(root)),
      ticks_per_second_(::sysconf(_SC_CLK_TCK)),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
  // sysconf returns -1 on failure, and this value is used as a divisor.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
  std::string stat;
  if (read_file(root_ / "stat", stat)) boot_time_ = keyed_number(stat, "btime").value_or(0);
}

void ProcReader::read_machine() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  machine_.cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 1;

  std::string text;
  if (read_file(root_ / "stat", text) && text.compare(0, 4, "cpu ") == 0) {
    std::string_view line(text);
    // The newline's position counts from the start of the line, so the four characters of "cpu "
    // come off to give the length.
    auto words = fields(line.substr(4, line.find('\n') - 4));
    std::uint64_t total = 0, idle = 0;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    for (std::size_t i = 0; i < words.size() && i < 8; ++i) {
      auto value = parse_unsigned(words[i]).value_or(0);
      total += value;
      if (i == 3 || i == 4) idle += value;
    }
    std::uint64_t busy = total - idle;
    // A total that went from 1000 to 1200 with busy from 300 to 350 gives 25 percent. In the first
    // round the previous values are 0, so the figure is the average since boot. Counters that
    // stand still or fall give 0, which avoids a division by zero and an unsigned wrap.
    if (total > last_total_ && busy >= last_busy_) {
      machine_.cpu = 100.0 * static_cast<double>(busy - last_busy_) /
                     static_cast<double>(total - last_total_);
    } else {
      machine_.cpu = 0;
    }
    last_total_ = total;
    last_busy_ = busy;
  }
  if (read_file(root_ / "meminfo", text)) {
    auto total = kib(keyed_number(text, "MemTotal:"));
    auto available = kib(keyed_number(text, "MemAvailable:"));
    auto swap_total = kib(keyed_number(text, "SwapTotal:"));
    auto swap_free = kib(keyed_number(text, "SwapFree:"));
    machine_.memory_total = total;
    machine_.memory_used = total > available ? total - available : 0;
    machine_.swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
  }
  if (read_file(root_ / "uptime", text)) {
    auto words = fields(text);
    if (!words.empty()) {
      // Only whole seconds are kept: "350.27" gives 350.
      auto whole = words[0].substr(0, words[0].find('.'));
      machine_.uptime = parse_unsigned(whole).value_or(0);
    }
  }
}

std::optional<ProcessFigures> ProcReader::read_process(std::uint32_t pid, double elapsed) {
  const std::string base = (root_ / std::to_string(pid)).string();
  std::string text;
  if (!read_file(base + "/stat", text)) return std::nullopt;  // ended meanwhile
  // The name lies between the first "(" and the last ")": it may hold ") " itself.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessFigures p;
  p.pid = pid;
  p.name = text.substr(open + 1, close - open - 1);
  // Fields from the third (state) on; the n-th field of the file is rest[n - 3].
  auto rest = fields(std::string_view(text).substr(close + 1));
  // The highest field used below is 24, at rest[21], so 22 words are needed.
  if (rest.size() < 22) return std::nullopt;
  auto number = [&](std::size_t field) { return parse_unsigned(rest[field - 3]).value_or(0); };
  // A parent of 0 means there is none, as for the first process.
  if (auto ppid = number(4); ppid != 0) p.ppid = static_cast<std::uint32_t>(ppid);
  std::uint64_t ticks = number(14) + number(15);
  p.start_ticks = number(22);
  // Whole seconds only: with 100 ticks per second, 950 ticks add 9 to the boot time.
  p.started = boot_time_ + p.start_ticks / static_cast<std::uint64_t>(ticks_per_second_);
  p.virtual_memory = number(23);
  p.resident = number(24) * page_size_;

  Identity identity{pid, p.start_ticks};
  // Kept for the next round, when refresh has moved it to last_ticks_.
  ticks_[identity] = ticks;
  if (auto before = last_ticks_.find(identity);
      before != last_ticks_.end() && elapsed > 0 && ticks >= before->second) {
    // With 100 ticks per second, 50 more ticks over 2 s give 25 percent. Several busy threads can
    // take it above 100.
    p.cpu = 100.0 * static_cast<double>(ticks - before->second) /
            static_cast<double>(ticks_per_second_) / elapsed;
  }

  if (read_file(base + "/status", text)) {
    auto anonymous = keyed_number(text, "RssAnon:");
    auto swapped = keyed_number(text, "VmSwap:");
    if (anonymous && swapped) p.footprint = (*anonymous + *swapped) * 1024;
  }
  if (read_file(base + "/io", text)) {
    p.read_bytes = keyed_number(text, "read_bytes:").value_or(0);
    p.written_bytes = keyed_number(text, "write_bytes:").value_or(0);
  }
  p.cwd = read_link(base + "/cwd");
  return p;
}

void ProcReader::refresh(std::chrono::steady_clock::time_point now) {
  double elapsed = 0;
  // Elapsed time stays 0 in the first round, which makes read_process leave each CPU figure at 0.
  if (last_refresh_) elapsed = std::chrono::duration<double>(now - *last_refresh_).count();
  last_refresh_ = now;
  read_machine();

  std::vector<std::uint32_t> pids;
  if (DIR* dir = ::opendir(root_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      auto pid = parse_unsigned(entry->d_name);
      // Names that are not numbers, such as "net", are passed over.
      if (pid && *pid > 0 && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
    }
    ::closedir(dir);
  }
  // readdir promises no order, while processes() promises ascending pids.
  std::sort(pids.begin(), pids.end());

  ticks_.clear();
  std::map<Identity, std::string> executables;
  processes_.clear();
  processes_.reserve(pids.size());
  for (auto pid : pids) {
    auto process = read_process(pid, elapsed);
    if (!process) continue;
    // The executable is read once per process, until it is known.
    Identity identity{pid, process->start_ticks};
    if (auto known = executables_.find(identity); known != executables_.end()) {
      process->executable = known->second;
    } else {
      process->executable = read_link((root_ / std::to_string(pid) / "exe").string());
    }
    if (process->executable) executables[identity] = *process->executable;
    processes_.push_back(std::move(*process));
  }
  // Both maps are replaced by what this round saw, so entries of ended processes do not pile up.
  executables_ = std::move(executables);
  last_ticks_ = std::move(ticks_);
  ticks_ = {};
}

}  // namespace qel::resources
