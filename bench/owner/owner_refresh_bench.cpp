// "Refresh status" until the status line shows the helper's summary, through the owner
// controller on a GLib main loop, beside a raw client that writes the same request line to the
// same fake helper and reads its reply. Medians of 50; the first request (launch, checks, log)
// is measured on its own over fresh controllers. Then the main loop's answer to a ping while a
// helper that never reads holds a 200 KiB request, beside the same loop with nothing pending.
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/owner/controller.h"
#include "app/owner/gio_helper.h"
#include "bench/owner/support.h"

using namespace qel::app::owner;
using namespace qel::bench::owner;

namespace {

constexpr int RUNS = 50;
const std::string FAKE = std::string(QEL_SOURCE_DIR) + "/tests/fakes/owner-helper";

// One refresh through the controller: from the press to the summary on the status line.
double refresh(OwnerController& controller, StatusUi& ui) {
  ui.last.clear();
  const auto start = Clock::now();
  controller.refresh_status();
  while (ui.last != "status ok") g_main_context_iteration(nullptr, TRUE);
  return ms(Clock::now() - start);
}

// Latency of one task posted to the main loop: what a test hook's ping waits for.
double ping() {
  bool answered = false;
  const auto start = Clock::now();
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &answered, nullptr);
  while (!answered) g_main_context_iteration(nullptr, TRUE);
  return ms(Clock::now() - start);
}

// Pings while a helper that never reads holds a 200 KiB request line: the rest of the line
// waits on a descriptor watch, so the main loop keeps answering.
std::pair<std::vector<double>, std::vector<double>> pings_beside_a_stalled_helper(
    const OwnerFolder& staged, GioLauncher& launcher, GioTimers& timers, StatusUi& ui) {
  std::vector<double> idle, stalled;
  for (int i = 0; i < RUNS; ++i) idle.push_back(ping());
  const auto script = staged.folder / "never-reads.json";
  std::ofstream(script) << R"({"read": false})";
  setenv("QEL_FAKE_OWNER", script.c_str(), 1);
  OwnerController controller({staged.executables, staged.environment}, launcher, timers, ui);
  bool answered = false;
  controller.request("prepare", {{"subject", std::string(200 * 1024, 'a')}},
                     [&](const OwnerReply&) { answered = true; });
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);  // the pipe fills
  for (int i = 0; i < RUNS && !answered; ++i) stalled.push_back(ping());
  setenv("QEL_FAKE_OWNER", "", 1);
  return {idle, stalled};
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const OwnerFolder staged(FAKE);
  const auto& environment = staged.environment;
  const auto& executables = staged.executables;
  setenv("QEL_FAKE_OWNER", "", 1);

  GioLauncher launcher;
  GioTimers timers;
  StatusUi ui;
  std::vector<double> first, steady;
  for (int i = 0; i < RUNS; ++i) {
    OwnerController controller({executables, environment}, launcher, timers, ui);
    first.push_back(refresh(controller, ui));
    if (i == 0)
      for (int j = 0; j < RUNS; ++j) steady.push_back(refresh(controller, ui));
  }
  std::vector<double> raw_first;
  for (int i = 0; i < 10; ++i) {
    double with_launch = 0;
    raw_round_trips(FAKE, environment.default_configuration(), "status", 1, &with_launch);
    raw_first.push_back(with_launch);
  }
  const auto raw = raw_round_trips(FAKE, environment.default_configuration(), "status", RUNS);
  const auto [idle, stalled] = pings_beside_a_stalled_helper(staged, launcher, timers, ui);
  std::printf("runs: app %zu, raw %zu; app max %.2f ms, raw max %.2f ms\n", steady.size(),
              raw.size(), *std::max_element(steady.begin(), steady.end()),
              *std::max_element(raw.begin(), raw.end()));

  std::printf("%-42s %10s %10s %12s\n", "case (medians, ms)", "app", "raw", "target");
  std::printf("%-42s %10.2f %10.2f %12s\n", "Refresh status to the status line", median(steady),
              median(raw), "raw + 10");
  std::printf("%-42s %10.2f %10.2f %12s\n", "first request (launch, checks, log)", median(first),
              median(raw_first), "raw + 150");
  std::printf("%-42s %10.3f %10.3f %12s\n", "ping, helper never reading 200 KiB (max)",
              stalled.empty() ? -1.0 : *std::max_element(stalled.begin(), stalled.end()),
              *std::max_element(idle.begin(), idle.end()), "100 ms");
  std::printf("%-42s %10.3f %10.3f %12s\n", "ping, helper never reading 200 KiB (median)",
              median(stalled), median(idle), "");
  std::printf("(ping rows: app = with the stalled request pending, raw = the same loop idle)\n");
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
