// Figures of the Brannic reads through the real service:
//  1. GET /api/brannic/rooms with a `bn` that answers at once, p50 and p99 over 500 requests,
//     beside the same stand-in run directly with the same arguments (hyperfine, no shell) in
//     the same run;
//  2. 50 concurrent room reads whose `bn` sleeps 5 s while GET /api/sessions is timed, beside
//     GET /api/sessions timed alone.
// Run: bench/agents/run brannic
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/agents/figures.h"
#include "desktop/agents/tests/support/fake_bn.h"
#include "desktop/tests/support/service_process.h"

using namespace qel::desktop::testing;
using qel::desktop::decide::testing::FakeBn;
using nlohmann::json;
using qel::bench::Clock;
using qel::bench::load_average;
using qel::bench::millis;
namespace fs = std::filesystem;

namespace {

void row(const char* what, const qel::bench::Times& s) {
  std::printf("%-46s n %4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, s.count, s.p50,
              s.p99, s.max);
}

// Sequential requests on one kept-alive connection; stops the program on an unexpected status.
std::vector<double> time_gets(const ServiceProcess& service, const std::string& target, int count,
                              Clock::time_point until = Clock::time_point::max()) {
  Connection connection(service.port());
  std::vector<double> ms;
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    const auto start = Clock::now();
    connection.send(request_text(service, "GET", target));
    Reply reply = connection.read_reply(std::chrono::seconds(30));
    ms.push_back(millis(Clock::now() - start));
    if (reply.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), reply.status, reply.body.c_str());
      std::exit(1);
    }
  }
  return ms;
}

// The stand-in run directly, `runs` times, by hyperfine without a shell: each run's time.
std::vector<double> direct_runs(const FakeBn& bn, const fs::path& work, int runs) {
  const fs::path exported = work / "hyperfine.json";
  const std::string command = "hyperfine -N --style none --warmup 20 --runs " +
                              std::to_string(runs) + " --export-json '" + exported.string() +
                              "' '" + bn.program().string() + " --home " + bn.home().string() +
                              " hallway --json' > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "hyperfine failed\n");
    std::exit(1);
  }
  std::ifstream in(exported);
  json result = json::parse(in);
  std::vector<double> ms;
  for (const json& seconds : result["results"][0]["times"]) ms.push_back(seconds.get<double>() * 1e3);
  return ms;
}

}  // namespace

int main() {
  ServiceFiles files;
  FakeBn bn(files.root.path());
  json rooms = json::array();
  for (int i = 0; i < 20; ++i) rooms.push_back({{"room", "room-" + std::to_string(i)}});
  bn.document(json({{"rooms", rooms}, {"days", 7}, {"now_ms", 1765000000000}}).dump());

  ::setenv("QEL_BN_BIN", bn.program().c_str(), 1);
  ::setenv("QEL_OWNER_BN_HOME", bn.home().c_str(), 1);
  // Standard error (a note per failed read) goes nowhere, so no pipe ever fills.
  ServiceProcess service(files.base_options(),
                         {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"});
  if (!service.wait_ready()) {
    std::fprintf(stderr, "service did not start\n");
    return 1;
  }

  std::printf("== GET /api/brannic/rooms, bn answering at once; load average %s\n",
              load_average().c_str());
  time_gets(service, "/api/brannic/rooms", 20);
  const qel::bench::Times through = qel::bench::percentiles(time_gets(service, "/api/brannic/rooms", 500));
  const qel::bench::Times direct = qel::bench::percentiles(direct_runs(bn, files.root.path(), 500));
  row("GET /api/brannic/rooms (service)", through);
  row("bn --home <home> hallway --json (hyperfine -N)", direct);
  std::printf("overhead p50 %.2f ms (goal <= 25), p99 %.2f ms (goal <= 40); load average %s\n",
              through.p50 - direct.p50, through.p99 - direct.p99, load_average().c_str());

  std::printf("\n== GET /api/sessions while 50 room reads wait 5 s on bn; load average %s\n",
              load_average().c_str());
  time_gets(service, "/api/sessions", 20);
  row("GET /api/sessions alone", qel::bench::percentiles(time_gets(service, "/api/sessions", 300)));
  bn.mode("sleep 5");
  std::vector<std::thread> readers;
  std::vector<int> statuses(50);
  const auto started = Clock::now();
  for (int i = 0; i < 50; ++i) {
    readers.emplace_back([&, i] {
      statuses[i] = exchange(service.port(), request_text(service, "GET", "/api/brannic/rooms"),
                             std::chrono::seconds(30))
                        .status;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const qel::bench::Times loaded = qel::bench::percentiles(time_gets(service, "/api/sessions", 100000,
                                             started + std::chrono::milliseconds(4800)));
  for (auto& reader : readers) reader.join();
  const double readers_ms = millis(Clock::now() - started);
  row("GET /api/sessions with 50 reads waiting", loaded);
  const auto ok = std::count(statuses.begin(), statuses.end(), 200);
  std::printf("50 reads: %ld answered 200, all done after %.0f ms; goal p99 < 50 ms; "
              "load average %s\n",
              static_cast<long>(ok), readers_ms, load_average().c_str());
  return 0;
}
