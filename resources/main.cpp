// qel-terminal-resources: streams one JSON snapshot of the machine's processes, CPU and memory
// per line to its parent, keeps a day of history, and answers history queries. Read-only: it
// signals no process but the short-lived children of its own discovery.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "resources/collector.h"
#include "resources/options.h"

namespace {

using namespace qel::resources;

// Writes all of `text` to standard output; false when the reader has gone.
bool write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    // A signal that arrives before any byte is written is no failure, so the same text is tried
    // again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // A pipe may take only part of a long line, so the loop goes on with what is left.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

[[noreturn]] void fail_with(const std::string& message) {
  std::string line = "Resource collector: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // Ends at once without running destructors, so an open History is not closed by its own code.
  std::_Exit(1);
}

int query(std::optional<History>& history, const std::string& group) {
  if (!history) fail_with("history unavailable");
  auto points = history->group_points(group);
  if (!points) fail_with(points.message());
  write_out(to_json(*points) + "\n");
  return 0;
}

int sample(const Options& options, std::optional<History> history,
           std::optional<std::string> history_issue) {
  // Remembered so the loop can notice the parent's end: the process then gets a new parent and
  // getppid changes.
  const pid_t parent = ::getppid();
  CollectorSetup setup;
  if (const char* home = std::getenv("HOME")) setup.home = home;
  setup.host = host_name();
  setup.collector_pid = static_cast<std::uint32_t>(::getpid());
  Collector collector(std::move(setup), std::move(history), std::move(history_issue));
  collector.prime();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::uint64_t written = 0;
  for (;;) {
    if (::getppid() != parent) return 0;
    auto started = std::chrono::steady_clock::now();
    auto line = to_json(collector.cycle());
    line.push_back('\n');
    if (!write_out(line)) return 0;
    // 0 means no limit. Otherwise the count rises after each written line, so a limit of 3 returns
    // right after the third without a last sleep.
    if (options.samples != 0 && ++written >= options.samples) return 0;
    // Measured from the start of the cycle, so its own time does not add to the interval: with 2 s
    // and a 0.3 s cycle it sleeps 1.7 s. A cycle longer than the interval is followed by the next
    // at once.
    std::this_thread::sleep_until(started + options.interval);
  }
}

}  // namespace

// The mask comes before any folder or database is created, keeping them private to the user.
// SIGPIPE is ignored so that a closed pipe shows up as a failed write in write_out instead of
// killing the process.
int main(int argc, char** argv) {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto options = parse_options(args);
  if (options.help) {
    write_out(kUsage);
    return 0;
  }

  std::optional<History> history;
  std::optional<std::string> history_issue;
  auto path = database_path(process_environment());
  auto created = create_parents(path);
  if (!created) {
    // Sampling goes on without history and reports this sentence in its snapshots; a group query
    // instead ends with status 1.
    history_issue = "History unavailable: " + created.message();
  } else if (auto opened = History::open(path); opened) {
    history = std::move(*opened);
  } else {
    history_issue = "History unavailable: " + opened.message();
  }

  if (options.history_group) {
    return query(history, *options.history_group);
  }
  return sample(options, std::move(history), std::move(history_issue));
}
