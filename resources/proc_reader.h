#pragma once
// The machine's figures and its processes, read from a /proc tree. The root is a parameter,
// so tests read fixture trees; the program reads "/proc".
//
// CPU figures are deltas between two refreshes: the machine's from the first "cpu" line of
// "stat", a process's from its utime + stime, keyed by pid and start ticks so that a reused
// pid starts again at 0. The boot time ("btime") is read once: it is derived from the wall
// clock, and a clock step would otherwise change every process id of the stream.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::resources {

struct MachineFigures {
  std::uint64_t cores = 0;
  double cpu = 0;  // percent of the whole machine since the previous refresh
  std::uint64_t memory_total = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t uptime = 0;
};

// Text fields hold the system's raw bytes.
struct ProcessFigures {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;
  std::uint64_t start_ticks = 0;  // field 22 of "stat": clock ticks after boot
  std::uint64_t started = 0;      // Unix seconds
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> cwd;
  double cpu = 0;  // percent of one core since the previous refresh
  std::uint64_t resident = 0;
  std::uint64_t virtual_memory = 0;
  // Private memory in RAM or swap: RssAnon + VmSwap of "status"; none for kernel threads
  // and unreadable processes.
  std::optional<std::uint64_t> footprint;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
};

class ProcReader {
 public:
  explicit ProcReader(std::filesystem::path root = "/proc");

  // Reads everything again. `now` is the monotonic time of the reading, for the CPU deltas.
  void refresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::uint64_t boot_time() const { return boot_time_; }
  const MachineFigures& machine() const { return machine_; }
  // In the order of the pid entries, ascending.
  const std::vector<ProcessFigures>& processes() const { return processes_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  void read_machine();
  std::optional<ProcessFigures> read_process(std::uint32_t pid, double elapsed_seconds);

  std::filesystem::path root_;
  std::uint64_t boot_time_ = 0;
  long ticks_per_second_;
  std::uint64_t page_size_;
  MachineFigures machine_;
  std::vector<ProcessFigures> processes_;

  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  std::uint64_t last_busy_ = 0, last_total_ = 0;
  using Identity = std::pair<std::uint32_t, std::uint64_t>;  // pid, start ticks
  std::map<Identity, std::uint64_t> last_ticks_, ticks_;
  std::map<Identity, std::string> executables_;
};

}  // namespace qel::resources
