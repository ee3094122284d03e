// The Access window's refresh against a helper listing 200 requests and 200 sessions: "Refresh"
// until the list and the detail are rebuilt as GTK widgets, and an unchanged timer tick (the
// helper's reply read, compared, nothing redrawn), beside the raw NDJSON round trip of the same
// reply from the same fake. Medians of 30; then the resident memory across 1,000 unchanged
// ticks. Needs a display (run it under Xvfb).
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/owner/access/gtk/access_window.h"
#include "app/owner/gio_helper.h"
#include "bench/owner/support.h"

using namespace qel::app::owner;
using namespace qel::bench::owner;

namespace {

constexpr int RUNS = 30, TICKS = 1000, ITEMS = 200;
const std::string FAKE = std::string(QEL_SOURCE_DIR) + "/tests/fakes/owner-helper";

nlohmann::json listing() {
  nlohmann::json requests = nlohmann::json::array(), sessions = nlohmann::json::array();
  for (int i = 0; i < ITEMS; ++i) {
    const std::string n = std::to_string(i);
    requests.push_back({{"id", "request-" + n},
                        {"requester", {{"verified", "seat"}, {"label", "Build agent " + n}}},
                        {"purpose", {{"text", "Check the release notes of build " + n}}},
                        {"targets", {{{"id", "t" + n}, {"origin", "https://site" + n + ".example"}}}},
                        {"capabilities", {"read", "act"}},
                        {"requested_duration_s", 3600}});
    sessions.push_back({{"id", "session-" + n},
                        {"session_id", "S-" + n},
                        {"state", "running"},
                        {"expires", 4'000'000'000},
                        {"requester", {{"verified", "key"}, {"subject", "f00dfeed" + n}}},
                        {"targets", {{{"origin", "https://site" + n + ".example"}}}},
                        {"capabilities", {"read"}}});
  }
  return {{"requests", requests},
          {"sessions", sessions},
          {"supported", {{"assurance", {"standard"}}, {"background", {"continue_approved"}},
                         {"capabilities", {"read", "act", "navigate"}}}},
          {"owner_status", "Owner ready."}};
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One refresh through the window: from the call to its list result handled (and, when it
// changed or was forced, the list and the detail rebuilt).
double refresh(access::AccessWindow& window, bool force) {
  const auto start = Clock::now();
  window.model().refresh(force);
  while (window.model().working()) g_main_context_iteration(nullptr, TRUE);
  return ms(Clock::now() - start);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display: run under Xvfb\n");
    return 1;
  }
  const OwnerFolder staged(FAKE);
  const auto& environment = staged.environment;
  const auto script = staged.folder / "script.json";
  std::ofstream(script) << nlohmann::json{{"ops", {{"access_list", {{"result", listing()}}}}}}.dump();
  setenv("QEL_FAKE_OWNER", script.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (staged.folder / "config").c_str(), 1);

  GioLauncher launcher;
  GioTimers timers;
  StatusUi ui;
  OwnerController controller({staged.executables, environment}, launcher, timers, ui);
  access::AccessWindow::Setup setup;
  setup.session.send = [&](const std::string& op, const nlohmann::json& args, Completion done) {
    controller.request(op, args, std::move(done));
  };
  setup.session.connection = [] {};
  setup.session.diagnostics = [] {};
  setup.session.interval = std::chrono::hours(1);  // ticks are driven here
  access::AccessWindow window(std::move(setup), timers);
  window.show();
  while (window.model().working()) g_main_context_iteration(nullptr, TRUE);
  const auto drawn = window.describe();
  std::printf("list entries drawn: %zu, status: %s\n", drawn["list"].size(),
              drawn["status"].get<std::string>().c_str());

  std::vector<double> redraw, tick;
  for (int i = 0; i < RUNS; ++i) redraw.push_back(refresh(window, true));
  for (int i = 0; i < RUNS; ++i) tick.push_back(refresh(window, false));
  const auto raw = raw_round_trips(FAKE, environment.default_configuration(), "access_list", RUNS);

  for (int i = 0; i < 50; ++i) refresh(window, false);
  const long before = resident_kib();
  for (int i = 0; i < TICKS; ++i) refresh(window, false);
  const long after = resident_kib();

  std::printf("%-44s %10s %10s %12s\n", "case (medians of 30, ms)", "app", "raw", "target");
  std::printf("%-44s %10.2f %10.2f %12s\n", "Refresh to the list redrawn (200 + 200)", median(redraw),
              median(raw), "raw + 150");
  std::printf("%-44s %10.2f %10.2f %12s\n", "unchanged tick", median(tick), median(raw), "raw + 10");
  std::printf("RSS over %d unchanged ticks: %ld KiB -> %ld KiB (%+ld KiB; target under 2048)\n", TICKS,
              before, after, after - before);
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
