/*
 * Turns readings of processes, services and ports into one Snapshot per call to cycle. A cycle
 * refreshes the reader first, because discover and processes both take their process list from it,
 * then renews the attribution data if it is due, builds and sorts the process records, and groups
 * them. The figures then go to the history when a record is due, and the stored points are read
 * back into the same snapshot. Problems are gathered as sentences along the way instead of ending
 * the cycle.
 */
#include "resources/collector.h"

#include <unistd.h>

#include "resources/text.h"

namespace qel::resources {
namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoverySpacing = 30s;
constexpr auto kRecordSpacing = 60s;

}  // namespace

std::uint64_t unix_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number; -3600 becomes 0 instead.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string host_name() {
  char buffer[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text when a
  // long name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "";
  return lossy_utf8(buffer);
}

Collector::Collector(CollectorSetup setup, std::optional<History> history,
                     std::optional<std::string> history_issue)
    : setup_(std::move(setup)),
      reader_(setup_.proc),
      history_(std::move(history)),
      history_issue_(std::move(history_issue)) {
  if (setup_.host.empty()) setup_.host = "This computer";
}

std::uint64_t Collector::unix_now() const {
  return setup_.unix_now ? setup_.unix_now() : unix_seconds();
}

std::chrono::steady_clock::time_point Collector::monotonic_now() const {
  return setup_.monotonic_now ? setup_.monotonic_now() : std::chrono::steady_clock::now();
}

void Collector::prime() {
  reader_.refresh(monotonic_now());
  reader_.refresh(monotonic_now());
}

void Collector::discover() {
  auto found = discovery::discover(setup_.sources);
  discovered_.services = std::move(found.services);
  discovered_.ports = std::move(found.ports);
  discovery_issues_ = std::move(found.issues);
  discovered_.start_ticks.clear();
  // Start ticks are kept beside the services and ports, so attribute gets both the current tick
  // and the one seen at discovery for a pid.
  for (const auto& p : reader_.processes()) discovered_.start_ticks[p.pid] = p.start_ticks;
  attribution_at_ = unix_now();
  last_discovery_ = monotonic_now();
  // Dropping the cache makes the project roots be looked up again after each discovery.
  project_cache_.clear();
}

std::vector<Process> Collector::processes() {
  std::vector<Process> out;
  out.reserve(reader_.processes().size());
  const std::string boot = std::to_string(reader_.boot_time()) + ":";
  for (const auto& figures : reader_.processes()) {
    Process p;
    // Boot time, pid and start tick together, such as "1700000000:42:9001", so a pid reused with
    // another start tick gets a new id.
    p.id = boot + std::to_string(figures.pid) + ":" + std::to_string(figures.start_ticks);
    p.pid = figures.pid;
    p.ppid = figures.ppid;
    p.started = figures.started;
    p.name = lossy_utf8(figures.name);
    if (figures.executable) p.executable = lossy_utf8(*figures.executable);
    if (figures.cwd) p.cwd = lossy_utf8(*figures.cwd);
    p.cpu = figures.cpu;
    p.resident = figures.resident;
    p.virtual_memory = figures.virtual_memory;
    p.footprint = figures.footprint;
    p.read_bytes = figures.read_bytes;
    p.written_bytes = figures.written_bytes;

    std::optional<std::string> root;
    if (figures.cwd) {
      // Keyed by the raw cwd, before lossy_utf8 can change it. The mapped value is itself
      // optional, so a none result is remembered too.
      auto cached = project_cache_.find(*figures.cwd);
      if (cached == project_cache_.end()) {
        cached = project_cache_.emplace(*figures.cwd, project(*figures.cwd, setup_.home)).first;
      }
      root = cached->second;
    }
    attribute(p, figures.start_ticks, root, discovered_);
    out.push_back(std::move(p));
  }
  sort_processes(out);
  return out;
}

Snapshot Collector::cycle() {
  const auto started = monotonic_now();
  reader_.refresh(started);
  if (!last_discovery_ || monotonic_now() - *last_discovery_ >= kDiscoverySpacing) discover();

  Snapshot s;
  s.processes = processes();
  s.issues = discovery_issues_;
  if (history_issue_) s.issues.push_back(*history_issue_);
  s.at = unix_now();
  s.host = setup_.host;
  const auto& machine = reader_.machine();
  s.cores = machine.cores;
  s.cpu = machine.cpu;
  s.memory_total = machine.memory_total;
  s.memory_used = machine.memory_used;
  s.swap_used = machine.swap_used;
  s.uptime = machine.uptime;
  s.collector_pid = setup_.collector_pid;
  s.attribution_at = attribution_at_;
  s.groups = aggregate(s.processes);
  s.services = discovered_.services;

  if (history_ && (!last_record_ || monotonic_now() - *last_record_ >= kRecordSpacing)) {
    if (auto recorded = history_->record(s); recorded) {
      history_issue_.reset();
      // Moved on only after a successful write, so a failed one is tried again in the next cycle
      // rather than 60 s later.
      last_record_ = monotonic_now();
    } else {
      history_issue_ = "History write failed: " + recorded.message();
      s.issues.push_back(*history_issue_);
    }
  }
  if (history_) {
    // Read after the write, so a sample just recorded is already among the points.
    if (auto points = history_->points(); points) {
      s.history = std::move(*points);
    } else {
      s.issues.push_back("History read failed: " + points.message());
    }
  }
  // Must follow the last push to issues, since one sentence is enough to make the state
  // "degraded".
  s.state = s.issues.empty() ? "alive" : "degraded";
  s.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - started).count());
  return s;
}

}  // namespace qel::resources
