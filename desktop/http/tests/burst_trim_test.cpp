// A trim after a burst runs once what the service holds beyond what its allocator handed out has
// grown since the last trim, and is skipped while it has not: connections that keep ending at a
// steady pace would otherwise trim every few seconds for nothing.
#include "desktop/http/burst_trim.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qel::desktop {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(TrimWorth, TrimsOnlyOnceTheMemoryHasGrownSinceTheLastTrim) {
  struct Step {
    const char* name;
    std::optional<std::size_t> held_now;
    bool worth;
    std::optional<std::size_t> held_after;  // what the trim left, where it ran
  };
  const std::vector<Step> steps = {
      {"the first one runs", 40 * MiB, true, 10 * MiB},
      {"nothing grew since", 10 * MiB, false, {}},
      {"less than the trim left", 8 * MiB, false, {}},
      {"grown by no more than a trim is worth", 10 * MiB + TrimWorth::GROWN_BY, false, {}},
      {"grown by more", 10 * MiB + TrimWorth::GROWN_BY + 1, true, 12 * MiB},
      {"measured from the last trim, not from the last look (1)", 12 * MiB + MiB / 2, false, {}},
      {"measured from the last trim, not from the last look (2)", 12 * MiB + MiB, false, {}},
      {"measured from the last trim, not from the last look (3)", 13 * MiB + 1, true, 12 * MiB},
      {"memory that cannot be told", std::nullopt, true, std::nullopt},
      {"after a trim that could not tell what it left", 12 * MiB, true, 12 * MiB},
      {"and then from that one", 12 * MiB, false, {}},
  };
  TrimWorth worth;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(worth.worth(step.held_now), step.worth);
    if (step.worth) worth.trimmed(step.held_after);
  }
}

}  // namespace
}  // namespace qel::desktop
