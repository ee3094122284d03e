// The keeper against a bare pseudo-terminal drain, tmux and dtach: time to take in a file of
// coloured text written by `cat`, the keeper's private memory, and the input round trip.
// Usage: keeper_bench [SIZE_MB]
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace op = qel::protocol::op;
namespace response = qel::protocol::response;

// Odd, so the median of the timed runs is one real middle run: index 3 / 2 = 1 of the sorted
// times.
constexpr int kRuns = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines of 256-colour text with a reset at the end of each, `bytes` in all.
std::size_t write_coloured_file(const std::string& path, std::size_t bytes) {
  // The loop stops at the first line that reaches `bytes`, so the file can run over by less than
  // one line. The return value counts what a reader of the terminal receives: a 50-byte line
  // counts as 51 once its line feed has become CR LF.
  std::ofstream out(path, std::ios::binary);
  std::string words = "the quick brown fox jumps over the lazy dog while the keeper keeps ";
  std::size_t written = 0;
  std::size_t newlines = 0;
  for (std::size_t line = 0; written < bytes; ++line) {
    std::string text = "\x1b[38;5;" + std::to_string(line % 256) + "m" + std::to_string(line) +
                       " " + words.substr(line % 7) + "\x1b[1;4" + std::to_string(line % 8) +
                       "mbold\x1b[0m\n";
    out << text;
    written += text.size();
    ++newlines;
  }
  return written + newlines;  // the terminal turns each line feed into CR LF
}

// Starts `words` as a child in its own session, on a new 80 x 24 pseudo-terminal or on /dev/null.
// `master` is written only when `on_pty` is set, so other callers pass null. The caller owns both
// the master descriptor and the child, which it must reap.
pid_t spawn(const std::vector<std::string>& words, bool on_pty, int* master) {
  // The pointers lead into `words`, which outlives the fork and exec. The list is built before the
  // fork, leaving the child little to do but set up descriptors, and execvp needs the closing
  // null.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int slave = -1;
  if (on_pty) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (::openpty(master, &slave, nullptr, nullptr, &size) != 0) std::exit(1);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    // TIOCSCTTY works only for a session leader, hence the setsid before it. Once 0 to 2 are in
    // place, close_range drops the rest, including the child's copy of the master.
    if (on_pty) {
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0), ::dup2(slave, 1), ::dup2(slave, 2);
    } else {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must not keep the slave open: the master reports the end of output only when the
  // last slave descriptor is closed, and bare_pty reads until then.
  if (on_pty) ::close(slave);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The baseline: reads and discards everything `cat` writes. The clock covers the launch too, as it
// does in the other runs.
double bare_pty(const std::string& file) {
  int master = -1;
  auto start = Clock::now();
  pid_t pid = spawn({"cat", file}, true, &master);
  std::vector<char> buffer(8192);
  while (true) {
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // On Linux a master whose slave side is closed fails with EIO instead of returning 0, so an
    // error here is the normal end.
    if (n <= 0) break;
  }
  double elapsed = seconds_since(start);
  ::close(master);
  wait_for(pid);
  return elapsed;
}

std::string random_id() {
  std::mt19937_64 generator{std::random_device{}()};
  std::string id;
  for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[generator() % 16];
  return id;
}

// One keeper process around one command, from launch to reaping. The random id gives each instance
// its own name within the shared state directory.
struct Keeper {
  std::string dir;
  std::string id = random_id();
  pid_t pid = -1;

  Keeper(const std::string& state_dir, std::vector<std::string> command) : dir(state_dir) {
    std::vector<std::string> words = {
        QEL_BIN_DIR "/qel-terminal", "--state-dir", dir, "keeper", id, "--"};
    words.insert(words.end(), command.begin(), command.end());
    pid = spawn(words, false, nullptr);
  }
  // The stop request goes first and its result is ignored, since SIGKILL follows in any case. The
  // child is not reaped until wait_for, so the pid cannot have passed to another process when the
  // signal is sent.
  ~Keeper() {
    (void)qel::session::call(dir, id, op::Stop{});
    ::kill(pid, SIGKILL);
    wait_for(pid);
  }
  qel::Result<qel::protocol::Response> call(qel::protocol::Operation operation) const {
    return qel::session::call(dir, id, std::move(operation));
  }
  // Polls without a limit. A failed call, as before the keeper answers at all, counts as not ready
  // yet.
  void wait_ready() const {
    while (true) {
      auto answer = call(op::Status{});
      if (answer && std::holds_alternative<response::Status>(*answer)) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  // A failed call or another kind of response counts as not finished, so callers simply ask again.
  bool finished() const {
    auto answer = call(op::Read{0});
    auto* output = answer ? std::get_if<response::Output>(&*answer) : nullptr;
    return output && output->exited;
  }
  // True once the output has reached `position`.
  bool holds(std::uint64_t position) const {
    auto answer = call(op::Read{position});
    return answer && std::holds_alternative<response::Output>(*answer);
  }
};

double keeper_run(const std::string& dir, const std::string& file) {
  auto start = Clock::now();
  Keeper keeper(dir, {"cat", file});
  keeper.wait_ready();
  while (!keeper.finished()) std::this_thread::sleep_for(2ms);
  // The elapsed time is worked out before `keeper` is destroyed, so stopping the process is not
  // measured. The 2 ms poll bounds how finely the end is seen.
  return seconds_since(start);
}

double tmux_run(const std::string& dir, const std::string& file) {
  std::string socket = dir + "/tmux.sock";
  // A private socket, no configuration file and no inherited TMUX variable keep this server apart
  // from one the user may be running.
  std::string tmux = "env -u TMUX tmux -S " + socket + " -f /dev/null ";
  auto start = Clock::now();
  // The pane signals `done` after `cat` ends and the outer command waits for that signal, because
  // `new-session -d` returns while the pane is still working.
  std::string create = tmux + "new-session -d -x 80 -y 24 'cat " + file + "; " + tmux +
                       "wait-for -S done' && " + tmux + "wait-for done";
  if (std::system(create.c_str()) != 0) return -1;
  double elapsed = seconds_since(start);
  (void)std::system((tmux + "kill-server 2>/dev/null").c_str());
  return elapsed;
}

double dtach_run(const std::string& dir, const std::string& file) {
  std::string socket = dir + "/dtach.sock";
  auto start = Clock::now();
  // With -N dtach stays in the foreground, so waiting for this pid spans the whole run.
  pid_t pid = spawn({"dtach", "-N", socket, "-E", "cat", file}, false, nullptr);
  int status = wait_for(pid);
  if (!WIFEXITED(status)) return -1;
  return seconds_since(start);
}

// Takes a copy to sort. An even count yields the upper of the two middle values, and the list must
// not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Run>
double median_of_runs(Run run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(run());
  return median(times);
}

// Private anonymous memory from /proc, or -1 if the line cannot be found. The kernel gives kB, so
// 1536 becomes 1.5 MiB; stod skips the leading blanks and stops at the unit.
double rss_anon_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024.0;
  }
  return -1;
}

void row(const std::string& what, const std::string& figure, const std::string& target) {
  std::printf("| %-44s | %-26s | %-30s |\n", what.c_str(), figure.c_str(), target.c_str());
}

// `b` is always passed; a pattern with one conversion ignores it, which C allows. Text beyond 127
// characters is cut.
std::string format(const char* pattern, double a, double b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has gone must come back as an error instead of ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  // mkdtemp fills in the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/qkb-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::string file = dir + "/coloured.txt";
  std::size_t output_bytes = write_coloured_file(file, megabytes * 1000 * 1000);
  double mb = static_cast<double>(output_bytes) / 1e6;

  double bare = median_of_runs([&] { return bare_pty(file); });
  double keeper = median_of_runs([&] { return keeper_run(dir, file); });
  double tmux = median_of_runs([&] { return tmux_run(dir, file); });
  double dtach = median_of_runs([&] { return dtach_run(dir, file); });

  double idle_mib;
  {
    // The block ends this keeper before the next measurement starts. The pause lets start-up work
    // settle before memory is read.
    Keeper idle(dir, {"sleep", "600"});
    idle.wait_ready();
    std::this_thread::sleep_for(300ms);
    idle_mib = rss_anon_mib(idle.pid);
  }
  double full_mib;
  {
    std::string part = dir + "/part.txt";
    std::size_t part_output = write_coloured_file(part, 3 * 1024 * 1024);
    // The input is three times the 1 MiB history. `exec sleep` keeps the command alive after
    // `cat`, so memory is read from a keeper still serving a running command.
    Keeper full(dir, {"sh", "-c", "cat " + part + "; exec sleep 600"});
    full.wait_ready();
    while (!full.holds(part_output)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    full_mib = rss_anon_mib(full.pid);
  }
  double dtach_mib;
  {
    pid_t pid = spawn({"dtach", "-N", dir + "/idle.sock", "-E", "sleep", "600"}, false, nullptr);
    std::this_thread::sleep_for(300ms);
    dtach_mib = rss_anon_mib(pid);
    ::kill(pid, SIGTERM);
    wait_for(pid);
  }

  std::vector<double> latencies;
  {
    // Raw mode without echo passes each byte straight to `cat`, which discards it, so no output
    // competes with the acknowledgements. The 200 ms pause below gives stty time to take effect.
    Keeper sink(dir, {"sh", "-c", "stty raw -echo; exec cat >/dev/null"});
    sink.wait_ready();
    std::this_thread::sleep_for(200ms);
    auto lease = sink.call(op::Acquire{false});
    std::uint64_t generation = std::get<response::Lease>(*lease).generation;
    // Each input carries the lease's generation and a sequence number rising by one from 1. The
    // next is sent only after the previous answer, so each time is one full round trip.
    for (std::uint64_t sequence = 1; sequence <= 1000; ++sequence) {
      auto start = Clock::now();
      auto answer = sink.call(op::Input{generation, sequence, {'x'}});
      latencies.push_back(seconds_since(start) * 1000);
      if (!answer || !std::holds_alternative<response::Ack>(*answer)) {
        std::fprintf(stderr, "input %llu was not acknowledged\n",
                     static_cast<unsigned long long>(sequence));
        return 1;
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  double p50 = latencies[latencies.size() / 2];
  // With 1,000 samples this is index 990, leaving nine slower ones above it; p50 is index 500.
  double p99 = latencies[latencies.size() * 99 / 100];
  // Comes after the last Keeper is gone, as their state directory is this one.
  std::filesystem::remove_all(dir);

  double load[3] = {};
  (void)::getloadavg(load, 3);
  std::printf("Keeper benchmark: %.1f MB of coloured text through `cat`, median of %d runs, "
              "side by side; load average %.2f %.2f %.2f\n\n",
              mb, kRuns, load[0], load[1], load[2]);
  row("measure", "result", "goal");
  row("--------------------------------------------", "--------------------------",
      "------------------------------");
  row("bare pseudo-terminal drain", format("%.3f s (%.0f MB/s)", bare, mb / bare), "");
  row("keeper: pty + screen + history", format("%.3f s (%.0f MB/s)", keeper, mb / keeper), "");
  row("tmux", format("%.3f s (%.0f MB/s)", tmux, mb / tmux), "");
  row("dtach", format("%.3f s (%.0f MB/s)", dtach, mb / dtach), "");
  // Lower is better here: 1.10 s against 1.00 s gives 1.10x. The tmux row divides the other way,
  // so there higher is better.
  row("keeper / bare pty", format("%.2fx", keeper / bare),
      "<= 1.15x quiet, <= 1.3x loaded");
  row("tmux / keeper (how much faster the keeper is)", format("%.2fx", tmux / keeper), ">= 2.5x");
  row("keeper RssAnon, idle, empty history", format("%.2f MiB", idle_mib), "<= 1.5 MiB");
  row("keeper RssAnon, full history (1 MiB)", format("%.2f MiB", full_mib), "<= 3 MiB");
  row("dtach RssAnon, idle", format("%.2f MiB", dtach_mib), "");
  row("input ack latency p50 / p99 (1,000 inputs)", format("%.3f / %.3f ms", p50, p99),
      "p99 < 1 ms");
  return 0;
}
