// The monitor's cycle at a given number of idle processes, with and without discovery,
// beside `ps -e -o …` and `top -bn1` in the same run; bytes per line; the program's resident
// memory; and its CPU (with its children) over a stretch at --interval 2 at ordinary load.
// Usage: resources_bench [PROCESSES] [IDLE_SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/collector.h"

// Handed to each spawned program, so the children see the QEL_RESOURCE_DATA_DIR that main sets.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace qel::resources;
// Odd, so the middle of the sorted runs is a real run: index 2 of 5.
constexpr int kRuns = 5;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// User plus system time. For RUSAGE_CHILDREN the system counts a child only once it has been
// waited for.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Cost {
  double wall_ms = 0, cpu_ms = 0;
};

// The median of kRuns runs of `work` (after `prepare`, which is not counted): CPU of this
// process and of its reaped children.
template <class Prepare, class Work>
Cost measure(Prepare prepare, Work work) {
  std::vector<Cost> runs;
  for (int i = 0; i < kRuns; ++i) {
    prepare();
    // Read after prepare(), which keeps the preparation out of both the CPU and the wall figure.
    double cpu_before = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
    auto start = Clock::now();
    work();
    Cost cost;
    cost.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cost.cpu_ms = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - cpu_before;
    runs.push_back(cost);
  }
  // Sorted by CPU alone, so the wall time returned is that of the run with the median CPU, not a
  // median of its own.
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.cpu_ms < b.cpu_ms; });
  return runs[kRuns / 2];
}

// Starts a program with no input and its errors dropped. Its output goes to out_fd, or is dropped
// when none is given. The caller must wait for the returned process.
pid_t start(const std::vector<std::string>& argv, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made on descriptor 1 does not carry the close-on-exec flag, so a pipe opened with
  // O_CLOEXEC reaches the child as its standard output only.
  if (out_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The wait is needed for the measurement as well: without it the command's CPU would be missing
// from RUSAGE_CHILDREN.
void run_command(const std::vector<std::string>& argv) {
  pid_t pid = start(argv);
  ::waitpid(pid, nullptr, 0);
}

std::size_t process_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // In /proc, the folders named with digits alone are processes; entries such as "self" are
    // passed over.
    if (std::all_of(name.begin(), name.end(), ::isdigit)) ++count;
  }
  return count;
}

// The key includes its colon: "VmRSS:" on a line "VmRSS:    5120 kB" gives "5120 kB". The result
// is "?" when the process has gone or has no such line.
std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      auto value = line.substr(key.size());
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "?";
}

// utime + stime + cutime + cstime of a running process, in ms.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // split starts after the last ")" and its space.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                             std::istream_iterator<std::string>());
  // f[0] is the third field of the stat line, so f[11] to f[14] are fields 14 to 17. The two child
  // times include only children the process has already waited for.
  double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  // At 100 ticks per second, 150 ticks are 1,500 ms.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The load average is read as the row is printed, so it shows the load just after that
// measurement.
void row(const char* what, const std::string& figure, const std::string& goal) {
  std::printf("| %-52s | %-28s | %-26s | %-17s |\n", what, figure.c_str(), goal.c_str(),
              load_average().c_str());
}

std::string costs(const Cost& c) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms CPU, %.1f ms wall", c.cpu_ms, c.wall_ms);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 1000;
  // With 0 here the last measurement, at ordinary load, is left out.
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  ::signal(SIGPIPE, SIG_IGN);
  // A writable array, because mkdtemp puts the final name in place of the X characters.
  char temp[] = "/tmp/qel-resources-bench-XXXXXX";
  if (!::mkdtemp(temp)) return 1;
  const std::string dir = temp;
  ::setenv("QEL_RESOURCE_DATA_DIR", dir.c_str(), 1);

  std::printf("| %-52s | %-28s | %-26s | %-17s |\n", "measure", "figure", "goal", "load average");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(30, '-').c_str(),
              std::string(28, '-').c_str(), std::string(19, '-').c_str());

  // Idle processes to bring the machine to the size asked for.
  std::vector<pid_t> sleepers;
  // Counts what already runs: with 340 processes and 1,000 asked for, 660 are added. The cast to
  // int lets the difference go below zero, which max then turns into none.
  int wanted = std::max(0, extra - static_cast<int>(process_count()));
  for (int i = 0; i < wanted; ++i) sleepers.push_back(start({"sleep", "3600"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t processes = process_count();
  row(("processes on the machine (" + std::to_string(wanted) + " idle added)").c_str(),
      std::to_string(processes), "1,000");

  // A cycle as the program runs it: the first of a collector discovers, later ones within
  // 30 s do not. The history database is a real one in a private folder.
  std::unique_ptr<Collector> collector;
  // Each cycle overwrites these two, so the rows below show the last cycle run. The size includes
  // one byte for the newline.
  std::size_t line_bytes = 0;
  std::vector<std::string> issues;
  // Replaces the collector, so the next cycle is again a first one and discovers. The database
  // file is the same each time, and neither opening it nor prime() is counted when this is the
  // prepare step.
  auto fresh = [&] {
    auto history = History::open(dir + "/history.sqlite");
    collector = std::make_unique<Collector>(
        CollectorSetup{.host = host_name(), .collector_pid = static_cast<std::uint32_t>(::getpid())},
        std::move(*history), std::nullopt);
    collector->prime();
  };
  auto one_cycle = [&] {
    auto snapshot = collector->cycle();
    line_bytes = to_json(snapshot).size() + 1;
    issues = snapshot.issues;
  };
  Cost discovering = measure(fresh, one_cycle);
  row("cycle with discovery", costs(discovering), "");
  // A new collector and one uncounted cycle use up the discovery. The measured runs then share
  // that collector and must all fall within its 30 s.
  fresh();
  one_cycle();
  Cost plain = measure([] {}, one_cycle);
  row("cycle without discovery", costs(plain), "less CPU than one ps run");
  Cost ps = measure([] {}, [] {
    run_command({"ps", "-e", "-o", "pid,ppid,lstart,rss,vsz,pcpu,comm,args"});
  });
  row("ps -e -o pid,ppid,lstart,rss,vsz,pcpu,comm,args", costs(ps), "");
  Cost top = measure([] {}, [] { run_command({"top", "-bn1"}); });
  row("top -bn1", costs(top), "");
  row("bytes per line", std::to_string(line_bytes), "");
  for (const auto& issue : issues) std::printf("  (issue of the cycle: %s)\n", issue.c_str());
  collector.reset();

  // The program itself at this size: resident memory after a few cycles.
  {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    pid_t monitor = start({std::string(QEL_BIN_DIR) + "/qel-terminal-resources", "--interval", "2"},
                          pipe_fds[1]);
    ::close(pipe_fds[1]);
    int lines = 0;
    char buffer[65536];
    // One read may bring part of a line or several, so newlines are counted. Our copy of the write
    // end is already closed, so if the monitor dies, read returns 0 and the loop ends.
    while (lines < 3) {
      ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      lines += static_cast<int>(std::count(buffer, buffer + got, '\n'));
    }
    // Both memory figures must be read before the kill, since the /proc entry disappears once the
    // process is reaped.
    row("monitor resident memory (VmRSS, after 3 lines)", status_line(monitor, "VmRSS:"), "");
    row("monitor peak resident memory (VmHWM)", status_line(monitor, "VmHWM:"), "");
    ::kill(monitor, SIGKILL);
    ::waitpid(monitor, nullptr, 0);
    ::close(pipe_fds[0]);
  }

  // All are signalled before any is waited for, so they end side by side. This comes before the
  // last measurement, which needs the machine back at its own number of processes.
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);

  // Ordinary load: the program at --interval 2, with the children of its discoveries.
  if (idle_seconds > 0) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    pid_t monitor = start({std::string(QEL_BIN_DIR) + "/qel-terminal-resources", "--interval", "2"},
                          pipe_fds[1]);
    ::close(pipe_fds[1]);
    // Keeps the pipe empty: once it was full, the monitor would block on writing and its CPU
    // figure would come out too low.
    std::thread drain([fd = pipe_fds[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    // Taken while the monitor still runs. It was started just for this stretch, so its total since
    // the start is the figure wanted, start-up included.
    double used = process_cpu_ms(monitor);
    char figure[64];
    // For example, 300 ms used in 60 s is 300 / 60,000 * 100 = 0.50 % of one core.
    std::snprintf(figure, sizeof figure, "%.2f %% (%zu processes)",
                  used / (idle_seconds * 1000.0) * 100.0, process_count());
    row(("monitor and children over " + std::to_string(idle_seconds) + " s, --interval 2").c_str(),
        figure, "under 1 % of one core");
    ::kill(monitor, SIGKILL);
    ::waitpid(monitor, nullptr, 0);
    // Must follow the kill: the thread ends when read meets the end of the pipe, which takes the
    // monitor's end being closed. Our read end is closed only after the thread has stopped using
    // it.
    drain.join();
    ::close(pipe_fds[0]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
