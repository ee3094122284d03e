// "Refresh status" until the status line shows the helper's summary, through the owner
// controller on a GLib main loop, beside a raw client that writes the same request line to the
// same fake helper and reads its reply. Medians of 50; the first request (launch, checks, log)
// is measured on its own over fresh controllers.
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
  std::printf("runs: app %zu, raw %zu; app max %.2f ms, raw max %.2f ms\n", steady.size(),
              raw.size(), *std::max_element(steady.begin(), steady.end()),
              *std::max_element(raw.begin(), raw.end()));

  std::printf("%-42s %10s %10s %12s\n", "case (medians, ms)", "app", "raw", "target");
  std::printf("%-42s %10.2f %10.2f %12s\n", "Refresh status to the status line", median(steady),
              median(raw), "raw + 10");
  std::printf("%-42s %10.2f %10.2f %12s\n", "first request (launch, checks, log)", median(first),
              median(raw_first), "raw + 150");
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
