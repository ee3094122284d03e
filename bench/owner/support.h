#pragma once
// What the owner benchmarks share: the baseline (the fake helper spoken to directly, one request
// line out and its reply line back on plain pipes, without the application in between), a
// status-only owner UI, and medians.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/owner/controller.h"

namespace qel::bench::owner {

using Clock = std::chrono::steady_clock;

// Keeps the status line only.
struct StatusUi final : qel::app::owner::OwnerUi {
  std::string last;
  void set_status(const std::string& text) override { last = text; }
  void alert(const qel::app::owner::AlertSpec&, std::function<void(std::size_t)>) override {}
  void save_panel(const qel::app::owner::SavePanelSpec&,
                  std::function<void(std::optional<std::filesystem::path>)>) override {}
  std::uint64_t copy_secret(const std::string&) override { return 0; }
  void clear_clipboard_if_still(std::uint64_t) override {}
  std::string field(const std::string&) override { return {}; }
  std::string verb() override { return "read"; }
};

// A private folder in /dev/shm with an owner configuration and the fake helper staged where the
// controller looks for it (`executables`); removed with this object.
struct OwnerFolder {
  std::filesystem::path folder, executables;
  qel::app::owner::OwnerEnvironment environment;
  explicit OwnerFolder(const std::string& fake);
  ~OwnerFolder();
};

double ms(Clock::duration elapsed);
double median(std::vector<double> values);

// Starts `fake` with `--config <config>` and times `runs` round trips of `op` (milliseconds);
// `first_with_launch` gets the first one counted from the launch.
std::vector<double> raw_round_trips(const std::string& fake, const std::string& config,
                                    const std::string& op, int runs,
                                    double* first_with_launch = nullptr);

}  // namespace qel::bench::owner
