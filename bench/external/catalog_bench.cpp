// Figures of the external hosts' catalog (GET /api/external), through the built service and
// fake terminal services on loopback:
//  1. eight hosts of which two accept and never answer and one refuses connections: the time
//     of each catalog (each silent host costs its 8 s once: about 16 s), and the catalog of the
//     refusing host alone;
//  2. eight healthy hosts: median and p99 over 200 catalogs, beside `curl` fetching a fake's
//     /sessions eight times in a row (one process, eight fresh connections), in the same run.
// Goals: (1) 16 s ± 0.5 s, the refusing host under 10 ms; (2) median under 5 ms and within 2×
// of curl's.
// Run: bench/external/run catalog
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/external/figures.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/process/spawn.h"
#include "desktop/sessions/tests/support/sessions_service.h"

using namespace qel::desktop;
using external_test::FakeTerminalService;
using nlohmann::json;
using sessions_test::SessionService;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::bench::load_average;
using qel::bench::percentile;

namespace {

struct Entry {
  std::string id, url, token;
};

std::unique_ptr<SessionService> service_with(const std::vector<Entry>& hosts) {
  json list = json::array();
  for (const auto& host : hosts) {
    list.push_back({{"id", host.id}, {"name", host.id}, {"url", host.url}, {"token", host.token}});
  }
  const std::string text = list.dump();
  auto service = std::make_unique<SessionService>(
      std::vector<std::string>{}, [&](const std::filesystem::path& dir) {
        testing::write_file(dir / "external-hosts.json", text, 0600);
      });
  if (!service->ready()) {
    std::fprintf(stderr, "the service did not start\n");
    std::exit(1);
  }
  return service;
}

// One catalog: milliseconds, and the states in order.
double timed_catalog(SessionService& service, std::string* states = nullptr) {
  const std::string request = testing::request_text(service.process(), "GET", "/api/external");
  const auto started = Clock::now();
  auto reply = testing::exchange(service.process().port(), request, 60s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (reply.status != 200) {
    std::fprintf(stderr, "catalog answered %d\n", reply.status);
    std::exit(1);
  }
  if (states) {
    states->clear();
    for (const auto& host : json::parse(reply.body)["hosts"]) {
      *states += host["state"].get<std::string>().substr(0, 3) + " ";
    }
  }
  return ms;
}

double timed_curl(const FakeTerminalService& host) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-o", "/dev/null",
                                   "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                                   "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                                   "--noproxy", "*", "-H", "Authorization: Bearer " + host.token()};
  for (int i = 0; i < 8; ++i) argv.push_back(host.url() + "sessions");
  const auto started = Clock::now();
  auto child = spawn({.argv = argv,
                      .stdin_mode = Stdio::null,
                      .stdout_mode = Stdio::null,
                      .stderr_mode = Stdio::null});
  if (!child) return -1;
  const int status = wait_child(child->pid);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main() {
  // 1. Two silent hosts and one refusing host among eight.
  {
    std::vector<std::unique_ptr<FakeTerminalService>> fakes;
    for (int i = 0; i < 7; ++i) fakes.push_back(std::make_unique<FakeTerminalService>());
    fakes[2]->set_silent(true);
    fakes[5]->set_silent(true);
    const std::string closed = fakes[6]->url();
    fakes[6]->stop();
    std::vector<Entry> hosts;
    for (int i = 0; i < 7; ++i) {
      hosts.push_back({"external-host-" + std::to_string(i), i == 6 ? closed : fakes[i]->url(),
                       fakes[i]->token()});
    }
    hosts.push_back({"external-host-7", fakes[0]->url(), fakes[0]->token()});
    auto service = service_with(hosts);
    std::printf("catalog, 8 hosts (2 silent, 1 refusing), goal 16 s ± 0.5 s\n");
    for (int run = 0; run < 3; ++run) {
      std::string states;
      const double ms = timed_catalog(*service, &states);
      std::printf("  run %d: %8.1f ms   states: %s  load %s\n", run + 1, ms, states.c_str(),
                  load_average().c_str());
    }
    auto refusing = service_with({{"external-refusing", closed, fakes[0]->token()}});
    std::vector<double> samples;
    for (int i = 0; i < 50; ++i) samples.push_back(timed_catalog(*refusing));
    std::printf("catalog, the refusing host alone (50 runs), goal under 10 ms\n"
                "  median %.2f ms, max %.2f ms   load %s\n",
                percentile(samples, 0.5), percentile(samples, 1.0), load_average().c_str());
  }
  // 2. Eight healthy hosts beside curl.
  {
    std::vector<std::unique_ptr<FakeTerminalService>> fakes;
    std::vector<Entry> hosts;
    for (int i = 0; i < 8; ++i) {
      fakes.push_back(std::make_unique<FakeTerminalService>());
      hosts.push_back({"external-host-" + std::to_string(i), fakes[i]->url(), fakes[i]->token()});
    }
    auto service = service_with(hosts);
    for (int i = 0; i < 10; ++i) timed_catalog(*service);  // warm-up
    std::vector<double> catalogs, curls;
    for (int i = 0; i < 200; ++i) {
      catalogs.push_back(timed_catalog(*service));
      curls.push_back(timed_curl(*fakes[i % 8]));
    }
    if (std::ranges::any_of(curls, [](double ms) { return ms < 0; })) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double median = percentile(catalogs, 0.5), curl_median = percentile(curls, 0.5);
    std::printf("catalog, 8 healthy hosts, 200 runs interleaved with curl (8 GETs of /sessions)\n"
                "  service: median %.2f ms, p99 %.2f ms (goal: median under 5 ms)\n"
                "  curl:    median %.2f ms, p99 %.2f ms\n"
                "  ratio %.2f (goal at most 2)   load %s\n",
                median, percentile(catalogs, 0.99), curl_median, percentile(curls, 0.99),
                median / curl_median, load_average().c_str());
  }
  return 0;
}
