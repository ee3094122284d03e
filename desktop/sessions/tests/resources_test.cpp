// The resource-monitor feed of the real service, with small monitors that print lines.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

// Asks GET /api/resources until it answers `expected` or the time is up; the last answer.
std::string resources_until(const ServiceProcess& service, const std::string& expected,
                            std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string body;
  do {
    auto reply = exchange(service.port(), request_text(service, "GET", "/api/resources"));
    EXPECT_EQ(reply.status, 200);
    body = reply.body;
    // A match ends the polling early. A text that never comes, such as "x", keeps it asking for
    // the whole limit and yields the last answer seen.
    if (body == expected) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return body;
}

// Runs a service whose monitor is a shell script. The script first appends a line to `starts`, so
// that file counts how often it was started. `files` is declared first because both paths derive
// from its root, and `service` last so that it is destroyed before them.
struct Feed {
  explicit Feed(const std::string& monitor_script) {
    write_script(monitor, "#!/bin/sh\necho started >> " + starts.string() + "\n" + monitor_script);
    auto options = files.base_options();
    options.insert(options.end(), {"--resource-binary", monitor.string()});
    service = std::make_unique<ServiceProcess>(options);
    EXPECT_TRUE(service->wait_ready()) << service->err();
  }
  ServiceFiles files;
  std::filesystem::path monitor = files.root.path() / "monitor";
  std::filesystem::path starts = files.root.path() / "starts";
  std::unique_ptr<ServiceProcess> service;
};

TEST(ResourceFeed, AnswersStartingUntilTheFirstLine) {
  Feed feed("exec sleep 300\n");
  EXPECT_EQ(resources_until(*feed.service, "x", 200ms), R"({"state":"starting"})");
}

TEST(ResourceFeed, StaysStartingWithoutAMonitorThatRuns) {
  ServiceFiles files;
  auto options = files.base_options();
  // This test creates no file of that name, so there is no program to start.
  options.insert(options.end(), {"--resource-binary", (files.root.path() / "none").string()});
  ServiceProcess service(options);
  ASSERT_TRUE(service.wait_ready()) << service.err();
  EXPECT_EQ(resources_until(service, "x", 200ms), R"({"state":"starting"})");
}

// The first line is valid, the next three are not: plain words, an empty line and an unclosed
// object. The last valid line ends in \r\n, yet the expected body has no \r.
TEST(ResourceFeed, KeepsTheNewestJsonLineAndSkipsOthers) {
  Feed feed(
      "printf '{\"at\":1}\\n'\n"
      "printf 'not json\\n\\n{\"half\":\\n'\n"
      "sleep 0.3\n"
      "printf '{\"at\":2,\"processes\":[]}\\r\\n'\n"
      "exec sleep 300\n");
  EXPECT_EQ(resources_until(*feed.service, R"({"at":2,"processes":[]})"),
            R"({"at":2,"processes":[]})");
}

TEST(ResourceFeed, ServesAnyKindOfJsonAndKeepsTheLastAfterTheMonitorEnds) {
  Feed feed("printf '{\"at\":1}\\n[1,2,3]\\n'\n");
  EXPECT_EQ(resources_until(*feed.service, "[1,2,3]"), "[1,2,3]");
  // Leaves time for a restart, which would add a second line to `starts`.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resources_until(*feed.service, "[1,2,3]"), "[1,2,3]");
  EXPECT_EQ(read_file(feed.starts), "started\n") << "the monitor is never started again";
}

// The shell's printf turns \377 into the byte 0xff, which cannot occur in UTF-8. The 8 printed
// after it is valid JSON, but the answer must stay 7.
TEST(ResourceFeed, EndsAtALineThatIsNotUtf8) {
  Feed feed(
      "printf '7\\n'\n"
      "printf '\"\\377\"\\n'\n"
      "printf '8\\n'\n"
      "exec sleep 300\n");
  EXPECT_EQ(resources_until(*feed.service, "7"), "7");
  // Gives the later lines time to arrive; the next call returns at its first 7, so it would not
  // wait for them itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resources_until(*feed.service, "7", 100ms), "7");
}

}  // namespace
}  // namespace qel::desktop::testing
