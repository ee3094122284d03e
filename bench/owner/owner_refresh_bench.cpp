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

using namespace qel::app::owner;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 50;
const std::string FAKE = std::string(QEL_SOURCE_DIR) + "/tests/fakes/owner-helper";

struct StatusUi final : OwnerUi {
  std::string last;
  void set_status(const std::string& text) override { last = text; }
  void alert(const AlertSpec&, std::function<void(std::size_t)>) override {}
  void save_panel(const SavePanelSpec&,
                  std::function<void(std::optional<std::filesystem::path>)>) override {}
  std::uint64_t copy_secret(const std::string&) override { return 0; }
  void clear_clipboard_if_still(std::uint64_t) override {}
  std::string field(const std::string&) override { return {}; }
  std::string verb() override { return "read"; }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// One refresh through the controller: from the press to the summary on the status line.
double refresh(OwnerController& controller, StatusUi& ui) {
  ui.last.clear();
  const auto start = Clock::now();
  controller.refresh_status();
  while (ui.last != "status ok") g_main_context_iteration(nullptr, TRUE);
  return ms(Clock::now() - start);
}

// The raw client: one line out, one line back, on pipes to the same fake.
std::vector<double> raw_round_trips(const std::string& config, int runs,
                                    double* first_with_launch = nullptr) {
  const auto launched = Clock::now();
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const char* argv[] = {FAKE.c_str(), "--config", config.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, FAKE.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  std::vector<double> times;
  std::string buffer;
  for (int i = 0; i < runs; ++i) {
    const std::string line = R"({"op":"status","id":"00000000-0000-4000-8000-)" +
                             std::to_string(100000000000 + i) + "\"}\n";
    const auto start = Clock::now();
    if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    char chunk[65536];
    while (buffer.find('\n') == std::string::npos) {
      const ssize_t got = read(output[0], chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const auto reply = nlohmann::json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
    buffer.erase(0, buffer.find('\n') + 1);
    if (!reply.is_object()) break;
    times.push_back(ms(Clock::now() - start));
    if (first_with_launch && i == 0) *first_with_launch = ms(Clock::now() - launched);
  }
  close(input[1]);
  close(output[0]);
  waitpid(pid, nullptr, 0);
  return times;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/qel-owner-bench-XXXXXX";
  const std::filesystem::path folder = mkdtemp(pattern);
  OwnerEnvironment environment;
  environment.home = folder;
  environment.data_home = folder / "data";
  std::filesystem::create_directories(environment.owner_folder());
  std::ofstream(environment.default_configuration()) << "{}";
  chmod(environment.default_configuration().c_str(), 0600);
  setenv("QEL_FAKE_OWNER", "", 1);

  // The fake lives in the source tree; the controller looks for it in its executables folder.
  const auto executables = folder / "bin";
  std::filesystem::create_directories(executables);
  std::filesystem::create_symlink(FAKE, executables / "qel-terminal-vesk-owner");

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
    raw_round_trips(environment.default_configuration(), 1, &with_launch);
    raw_first.push_back(with_launch);
  }
  const auto raw = raw_round_trips(environment.default_configuration(), RUNS);
  std::printf("runs: app %zu, raw %zu; app max %.2f ms, raw max %.2f ms\n", steady.size(),
              raw.size(), *std::max_element(steady.begin(), steady.end()),
              *std::max_element(raw.begin(), raw.end()));
  std::filesystem::remove_all(folder);

  std::printf("%-42s %10s %10s %12s\n", "case (medians, ms)", "app", "raw", "target");
  std::printf("%-42s %10.2f %10.2f %12s\n", "Refresh status to the status line", median(steady),
              median(raw), "raw + 10");
  std::printf("%-42s %10.2f %10.2f %12s\n", "first request (launch, checks, log)", median(first),
              median(raw_first), "raw + 150");
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
