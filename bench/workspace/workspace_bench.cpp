// Figures of the workspace stores, called as the routes call them, on a 64-tile, 32-device
// layout of about 130 KB and a list of 127 tabs:
//  1. sequential mixed changes (tile replaced, unknown tile removed, geometry put with the
//     revision last seen, tab opened or closed): changes per second, median and p99;
//  2. the same with 16 clients at once;
//  3. the anchor, in the same run and folder: write, fsync, rename and folder fsync of the same
//     layout bytes in a bare loop.
// Goals: sequential at least half the anchor's rate; 16 clients at least 90 % of sequential.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/workspace/layout_store.h"
#include "desktop/workspace/tabs_store.h"

namespace fs = std::filesystem;
using namespace qel::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// The total for a run, shared among its clients: 16 clients make 100 changes each. It should stay
// divisible by CLIENTS, or the crowd would make fewer changes than the sequential run.
constexpr int CHANGES = 1'600;
constexpr int CLIENTS = 16;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Zero-padded to 32 digits, which with the terminating null fills the 33 bytes: 10 gives 31 zeros'
// worth of padding and an "a" at the end.
std::string hex(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

workspace_layout::Tile tile(int n) { return {"tile-" + std::to_string(n), "terminal", {}}; }

// The device shifts x and the step goes into z and "step", so layouts differ between devices and a
// later put by the same client carries new content.
workspace::Document geometry(int device, int step) {
  workspace::Document panes = workspace::Document::array();
  for (int i = 0; i < 52; ++i) {
    panes.push_back({{"tile", "tile-" + std::to_string(i)},
                     {"x", i * 13 + device}, {"y", i * 7}, {"w", 640}, {"h", 400},
                     {"z", step}, {"minimized", false}});
  }
  return {{"panes", panes}, {"zoom", 1.25}, {"step", step}};
}

// Starts both stores afresh, so every run meets the same state. The order matters: the revisions
// named below count on the 64 tile puts having brought the layout to revision 64, so device 0
// names 64 and device 31 names 95, and the layout ends at 96, where run() lets its clients begin.
void prepare(const fs::path& folder) {
  fs::remove(folder / workspace_layout::FILE_NAME);
  fs::remove(folder / workspace_tabs::FILE_NAME);
  for (int i = 0; i < 64; ++i) (void)workspace_layout::apply(folder, workspace_layout::PutTile{tile(i)});
  for (int d = 0; d < 32; ++d) {
    std::uint64_t revision = 64 + d;
    (void)workspace_layout::apply(
        folder, workspace_layout::PutLayout{"device-" + std::to_string(d), geometry(d, 0), revision});
  }
  for (int i = 0; i < 127; ++i) {
    (void)workspace_tabs::apply(folder, {workspace_tabs::Action::open, {"local", hex(i)}});
  }
}

struct Figures {
  double per_second = 0, median_ms = 0, p99_ms = 0;
  int conflicts = 0;
};

// Needs at least one sample. The latencies include conflicts, the rate does not: 1,600 samples
// with 100 conflicts in 2 s give 750 per second. With 1,600 samples the median is index 800 and
// the p99 index 1583.
Figures summarize(std::vector<double> samples, Clock::duration total, int conflicts) {
  std::sort(samples.begin(), samples.end());
  Figures f;
  // Conflicts write nothing: only accepted changes count towards the rate.
  f.per_second = (samples.size() - conflicts) / std::chrono::duration<double>(total).count();
  f.median_ms = samples[samples.size() / 2];
  f.p99_ms = samples[static_cast<std::size_t>(0.99 * (samples.size() - 1))];
  f.conflicts = conflicts;
  return f;
}

// One change of the mix; false for a conflict.
bool change(const fs::path& folder, int client, int i, std::uint64_t& seen) {
  // Three of four changes go to the layout and the fourth to the tabs. The tile put stays within
  // the 64 tiles prepare() made (client 3 at step 8 replaces tile 29), and "absent" names none of
  // them.
  switch (i % 4) {
    case 0:
    case 1:
    case 2: {
      // A client names the last revision it saw, as the web client does.
      workspace_layout::Mutation mutation =
          i % 4 == 0   ? workspace_layout::Mutation{workspace_layout::PutTile{tile((client * 7 + i) % 64)}}
          : i % 4 == 1 ? workspace_layout::Mutation{workspace_layout::RemoveTile{"absent"}}
                       : workspace_layout::Mutation{workspace_layout::PutLayout{
                             "device-" + std::to_string(client % 32), geometry(client, i), seen}};
      auto applied = workspace_layout::apply(folder, mutation);
      // A store that fails ends the whole benchmark, as figures from failed changes would mean
      // nothing.
      if (!applied) std::abort();
      // Taken over after a conflict too, so the client's next layout put names the newer revision
      // instead of repeating the stale one.
      seen = applied->snapshot["revision"].get<std::uint64_t>();
      return !applied->conflict;
    }
    default: {
      // Step 3 opens, step 7 closes, step 11 opens again. Numbers from 200 up stay clear of the
      // 127 tabs of prepare(), and each client has a tab of its own.
      auto action = (i / 4) % 2 == 0 ? workspace_tabs::Action::open : workspace_tabs::Action::close;
      (void)workspace_tabs::apply(folder, {action, {"local", hex(200 + client)}});
      return true;
    }
  }
}

// The clock starts after prepare(), so the setup is not counted; starting and joining the threads
// is.
Figures run(const fs::path& folder, int clients) {
  prepare(folder);
  std::mutex lock;
  std::vector<double> samples;
  int conflicts = 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::uint64_t seen = 96;
      // Samples gather in the thread and are merged once at its end, so the lock never makes one
      // client wait for another during the measured changes.
      std::vector<double> mine;
      int my_conflicts = 0;
      for (int i = 0; i < CHANGES / clients; ++i) {
        auto begun = Clock::now();
        if (!change(folder, c, i, seen)) ++my_conflicts;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
      std::lock_guard<std::mutex> hold(lock);
      samples.insert(samples.end(), mine.begin(), mine.end());
      conflicts += my_conflicts;
    });
  }
  // All threads must have ended before `samples` and `conflicts` are read here without the lock.
  for (auto& thread : threads) thread.join();
  return summarize(samples, Clock::now() - start, conflicts);
}

// Needs the layout file that prepare() left, and reads it before the clock starts. It makes as
// many writes as a run makes changes, each through the same open temporary, fsync, rename and
// folder fsync.
Figures anchor(const fs::path& folder) {
  const std::string bytes = [&] {
    std::ifstream in(folder / workspace_layout::FILE_NAME, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const fs::path target = folder / "anchor.json", temporary = folder / ".anchor.tmp";
  std::vector<double> samples;
  auto start = Clock::now();
  for (int i = 0; i < CHANGES; ++i) {
    auto begun = Clock::now();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write would make the anchor look faster than it is, so it stops the benchmark.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  return summarize(samples, Clock::now() - start, 0);
}

void row(const char* what, const Figures& f, const std::string& goal) {
  std::printf("%-34s %9.0f /s  median %6.3f ms  p99 %6.3f ms  409s %4d  %s\n", what, f.per_second,
              f.median_ms, f.p99_ms, f.conflicts, goal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The folder decides which disk is measured: name one on the disk of interest if the temporary
  // directory is held in memory.
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel-workspace-bench";
  fs::create_directories(folder);
  std::printf("folder %s, load average %s\n", folder.c_str(), load_average().c_str());
  prepare(folder);
  std::printf("layout file %zu bytes, tabs file %zu bytes\n",
              static_cast<std::size_t>(fs::file_size(folder / workspace_layout::FILE_NAME)),
              static_cast<std::size_t>(fs::file_size(folder / workspace_tabs::FILE_NAME)));
  // Runs straight after prepare(), so its bytes are the freshly prepared layout, before the mixed
  // changes alter it.
  Figures bare = anchor(folder);
  Figures sequential = run(folder, 1);
  Figures crowd = run(folder, CLIENTS);
  row("anchor: write+fsync+rename+fsync", bare, "");
  char goal[96];
  // The verdict is only printed; a missed goal does not change the exit status.
  std::snprintf(goal, sizeof goal, "goal >= %.0f /s (half the anchor): %s", bare.per_second / 2,
                sequential.per_second >= bare.per_second / 2 ? "met" : "MISSED");
  row("sequential mixed changes", sequential, goal);
  std::snprintf(goal, sizeof goal, "goal >= %.0f /s (90%% of sequential): %s",
                sequential.per_second * 0.9,
                crowd.per_second >= sequential.per_second * 0.9 ? "met" : "MISSED");
  row("16 clients mixed changes", crowd, goal);
  std::printf("load average after %s\n", load_average().c_str());
  fs::remove_all(folder);
}
