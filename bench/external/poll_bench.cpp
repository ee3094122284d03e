// Load and throughput of the poll views, through the built service and the fake terminal
// service on loopback:
//  1. 32 views on a fake that floods every stream and nobody reads: each view ends at its
//     4 MiB bound with its frames numbered from 1 without a gap, and the service's resident
//     memory plateaus (goal: under 170 MB: 32 × 4 MiB of raw frames plus the service);
//  2. 32 readers polling (a page at once while pages are full, else every 50 ms) while the
//     fake sends every stream at one steady rate that a reader can follow (by default 32 KiB
//     every 20 ms, 1.6 MB/s a stream; the arguments change it): bytes per second per view and
//     in total, beside one client reading the fake's stream directly in the same run (goal:
//     at least half of the direct client's), without gaps. A flood faster than any poller
//     only measures how soon views reach their bound and end.
// Run: bench/external/run poll [MESSAGE_BYTES INTERVAL_MS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/external/direct_stream.h"
#include "bench/external/figures.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/sessions/tests/support/sessions_service.h"

using namespace qel::desktop;
using external_test::FakeTerminalService;
using nlohmann::json;
using sessions_test::SessionService;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::bench::load_average;

namespace {

constexpr int VIEWS = 32;
const std::string SESSION = "s_0123456789abcdef0123456789abcdef";

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

json call(SessionService& service, const json& operation) {
  auto reply = testing::exchange(
      service.process().port(),
      testing::request_text(service.process(), "POST",
                            "/api/external/external-box/" + SESSION + "/view",
                            "Content-Type: application/json\r\n", operation.dump()),
      30s);
  auto value = json::parse(reply.body, nullptr, false);
  if (!value.is_object()) {
    std::fprintf(stderr, "%s answered %d: %.200s\n", operation.dump().substr(0, 80).c_str(),
                 reply.status, reply.body.c_str());
    return json::object();
  }
  return value;
}

std::string open(SessionService& service) {
  auto opened = call(service, {{"op", "open"}});
  if (!opened.is_object() || !opened.contains("view")) {
    std::fprintf(stderr, "open failed: %s\n", opened.dump().c_str());
    std::exit(1);
  }
  return opened["view"];
}

// Reads a view from `after` on while frames come; the raw bytes read, the last number, and
// whether the numbers ran without a gap.
struct Drained {
  std::size_t bytes = 0;
  std::uint64_t last = 0;
  bool gapless = true;
  bool closed = false;
};

bool read_page(SessionService& service, const std::string& view, Drained& into) {
  auto page = call(service, {{"op", "read"}, {"view", view}, {"after", into.last}});
  if (!page.is_object()) return false;
  into.closed = page["closed"] == true;
  for (const auto& frame : page["frames"]) {
    if (frame["seq"] != into.last + 1) into.gapless = false;
    into.last = frame["seq"];
    into.bytes += frame["frame"].contains("data")
                      ? frame["frame"]["data"].get_ref<const std::string&>().size() / 2
                      : frame["frame"]["control"].get_ref<const std::string&>().size();
  }
  return !page["frames"].empty();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t message_bytes = argc > 1 ? std::stoul(argv[1]) : 32'768;
  const auto interval = std::chrono::milliseconds(argc > 2 ? std::stoul(argv[2]) : 20);
  FakeTerminalService host;
  json hosts = json::array(
      {{{"id", "external-box"}, {"name", "Box"}, {"url", host.url()}, {"token", host.token()}}});
  SessionService service({}, [&](const std::filesystem::path& dir) {
    testing::write_file(dir / "external-hosts.json", hosts.dump(), 0600);
  });
  if (!service.ready()) return 1;
  const pid_t pid = service.process().pid();
  std::printf("service RSS at start: %.1f MB   load %s\n", rss_kb(pid) / 1024.0,
              load_average().c_str());

  // 1. Nobody reads. The flood starts once every view is open: an open prunes the views that
  // have ended, and a view floods to its bound in a few milliseconds.
  std::vector<std::string> views;
  for (int i = 0; i < VIEWS; ++i) views.push_back(open(service));
  host.set_flood(65'536);
  long peak = 0;
  const auto started = Clock::now();
  for (;;) {
    peak = std::max(peak, rss_kb(pid));
    int closed = 0;
    for (const auto& view : views) {
      closed += call(service, {{"op", "read"}, {"view", view}, {"after", 0}})["closed"] == true;
    }
    if (closed == VIEWS || Clock::now() - started > 60s) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, rss_kb(pid));
    std::this_thread::sleep_for(100ms);
  }
  int at_bound = 0, gapless = 0;
  for (const auto& view : views) {
    Drained drained;
    while (read_page(service, view, drained)) {
    }
    const bool full = drained.bytes == 4'194'304 && drained.last == 128 && drained.closed;
    at_bound += full;
    gapless += drained.gapless;
    if (!full) {
      std::printf("   short view: %zu bytes, last frame %llu, closed %d\n", drained.bytes,
                  static_cast<unsigned long long>(drained.last), drained.closed);
    }
  }
  std::printf("1. 32 flooded views, nobody reading:\n"
              "   ended at the bound with frames 1..128: %d of 32, without a gap: %d of 32\n"
              "   service RSS peak %.1f MB (goal under 170 MB)   load %s\n",
              at_bound, gapless, peak / 1024.0, load_average().c_str());

  // 2. 32 readers beside one direct client, every stream sent at the same steady rate.
  for (auto& view : views) call(service, {{"op", "close"}, {"view", view}});
  host.set_flood(message_bytes, interval);
  // Each reader starts as soon as its view is open: a view that ends at its bound before
  // anyone reads it is pruned by the next open.
  views.assign(VIEWS, "");
  std::atomic<bool> stop{false};
  std::vector<Drained> results(VIEWS);
  std::vector<std::thread> readers;
  const auto began = Clock::now();
  for (int i = 0; i < VIEWS; ++i) {
    views[i] = open(service);
    readers.emplace_back([&, i, view = views[i]] {
      while (!stop) {
        if (!read_page(service, view, results[i])) {
          if (results[i].closed) return;
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  std::size_t direct_bytes = 0;
  double direct_seconds = 0;
  std::thread direct([&] {
    qel::bench::DirectStream stream(host.port(), host.token(), SESSION);
    const auto from = Clock::now();
    while (Clock::now() - from < 10s) direct_bytes += stream.read();
    direct_seconds = std::chrono::duration<double>(Clock::now() - from).count();
  });
  direct.join();
  stop = true;
  for (auto& reader : readers) reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::size_t total = 0, ended = 0, gaps = 0, least = SIZE_MAX, most = 0;
  for (const auto& drained : results) {
    total += drained.bytes;
    ended += drained.closed;
    gaps += !drained.gapless;
    least = std::min(least, drained.bytes);
    most = std::max(most, drained.bytes);
  }
  host.set_flood(0);
  const double mb = 1024.0 * 1024.0;
  const double direct_rate = direct_bytes / direct_seconds;
  std::printf("2. 32 readers for %.1f s beside a direct client, the fake sending %zu bytes every"
              " %lld ms on each stream:\n"
              "   per view %.2f MB/s on average, range %.2f..%.2f MB/s, views that ended %zu, "
              "with a gap %zu\n"
              "   direct client %.2f MB/s; slowest view / direct %.2f, average view / direct %.2f"
              " (goal at least 0.5); total of the views %.1f MB/s = %.1fx the direct client\n"
              "   load %s\n",
              seconds, message_bytes, static_cast<long long>(interval.count()),
              total / mb / seconds / VIEWS, least / mb / seconds, most / mb / seconds, ended, gaps,
              direct_rate / mb, (least / seconds) / direct_rate,
              (total / seconds / VIEWS) / direct_rate, total / mb / seconds,
              (total / seconds) / direct_rate, load_average().c_str());
  return 0;
}
