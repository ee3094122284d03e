/*
 * Checks how the reason for a stop is picked out of the service's error output and worded for the
 * user. A table feeds whole outputs to stop_reason, and one last check covers the sentence
 * stop_notice builds around a reason.
 */
#include "app/logic/stop_reason.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::app {
namespace {

// "Error: " counts only at the start of a line and is itself dropped, as is the final line feed. A
// reason of nothing but spaces counts as none.
TEST(StopReason, IsWhatTheServiceWroteFromItsLastErrorLineOn) {
  struct Case {
    std::string errors;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"restore: {\"session\":\"a\"}\nwaiting for 100.64.0.1 to exist: x\n", std::nullopt},
      {"Error: Unsafe runtime directory\n", "Unsafe runtime directory"},
      {"restore: {}\nError: devices.json must be a private file owned by this user\nFile: "
       "/h/d.json\n"
       "To fix: chmod 600 /h/d.json; then start again.\n",
       "devices.json must be a private file owned by this user\nFile: /h/d.json\n"
       "To fix: chmod 600 /h/d.json; then start again."},
      {"Error: first\nError: second\n", "second"},
      {"not an Error: in the middle\n", std::nullopt},
      {"Error:   \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    EXPECT_EQ(stop_reason(c.errors), c.reason);
  }
  EXPECT_EQ(stop_notice("why"),
            "The local service stopped:\n\nwhy\n\nReopen the app once that is done.");
}

}  // namespace
}  // namespace qel::app
