// POST /api/vesk/browse on a real service with the fake daemon and broker: the route's bodies,
// statuses and texts, and the token kept out of the service's output and QEL_HOME's files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/vesk/browse.h"
#include "desktop/vesk/tests/support/fake_daemon.h"

namespace qel::desktop::vesk_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sessions_test::body_of;
using sessions_test::SessionService;
using testing::PrivateDir;
using testing::read_file;
using testing::write_file;

// The steps share one running service and two counting fakes, so their order matters: request
// counts add up across calls, and the token file is removed only after the calls that need it.
TEST(BridgeService, AnswersPerLaneAndKeepsTheTokenPrivate) {
  PrivateDir home;
  const std::string token = "secret-token-81c2";
  // The newline belongs to the file, not to the token: the header check below expects the bare
  // token followed directly by CRLF.
  write_file(home.path() / "vesk.token", token + "\n");
  fs::create_directories(home.path() / "vesk-gated");
  write_file(home.path() / "vesk-gated" / "vesk.token", "gated-" + token);
  // Only the seat "agent" gets a grant; the 403 for "other" further down depends on there being no
  // entry for it.
  write_file(home.path() / "grants.json",
             json{{"grants", {{{"seat", "agent"}, {"scope", "browser"},
                               {"until", vesk::now() + 3600}}}}}
                 .dump());
  FakeDaemon daemon(FakeDaemon::Mode::answer, 200, R"({"ok":true,"title":"Example"})");
  FakeDaemon broker(FakeDaemon::Mode::answer, 200, R"({"ok":true,"status":"done"})");
  ::setenv("QEL_HOME", home.path().c_str(), 1);
  ::setenv("QEL_VESK_ADDR", daemon.address().c_str(), 1);
  ::setenv("QEL_VESK_GATED_ADDR", broker.address().c_str(), 1);
  // The variables must be set before the service is constructed. They are cleared straight after,
  // so they don't leak into other tests of this process.
  SessionService service;
  for (const char* name : {"QEL_HOME", "QEL_VESK_ADDR", "QEL_VESK_GATED_ADDR"}) ::unsetenv(name);
  ASSERT_TRUE(service.ready()) << service.process().err();

  auto reply = service.post("/api/vesk/browse",
                            R"({"seat":"agent","cmd":{"action":"snapshot"},"extra":1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply), json({{"ok", true}, {"title", "Example"}}));
  ASSERT_EQ(daemon.requests().size(), 1u);
  const std::string request = daemon.requests()[0];
  EXPECT_NE(request.find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
  // The offset 4 skips the blank line that ends the headers. The exact comparison shows that
  // "extra" is dropped and that "agent" and "wait" are added to the command.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            R"({"action":"snapshot","agent":"agent","wait":true})");

  // The body may also be an array of seat and command. This command carries a "grant" and reaches
  // the broker, while the daemon's count stays at 1.
  reply = service.post("/api/vesk/browse", R"(["agent",{"action":"read","grant":"g"}])");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply)["status"], "done");
  EXPECT_EQ(broker.requests().size(), 1u);

  reply = service.post("/api/vesk/browse", R"({"seat":"other","cmd":{"action":"read"}})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body,
            "other has no browser grant on this device; the person here runs: qel-vesk grant "
            "other browser 60m");
  // The grant covers this seat, yet a command with a "signed" member is still refused.
  reply = service.post("/api/vesk/browse", R"({"seat":"agent","cmd":{"action":"read","signed":1}})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(service.post("/api/vesk/browse", R"({"seat":"agent"})").status, 422);
  EXPECT_EQ(daemon.requests().size(), 1u);

  // The service keeps running while the file goes, so the 503 shows that a token used earlier
  // doesn't outlive its file.
  fs::remove(home.path() / "vesk.token");
  reply = service.post("/api/vesk/browse", R"({"seat":"agent","cmd":{"action":"read"}})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "qel-vesk is not paired on this device");

  const std::string journal = read_file(home.path() / "vesk-remote.jsonl");
  EXPECT_NE(journal.find("\"outcome\":\"rail 200\""), std::string::npos);
  // The gated token is "gated-" plus this one, so a single substring search covers both.
  EXPECT_EQ(journal.find(token), std::string::npos);
  EXPECT_EQ(service.process().err().find(token), std::string::npos);
  EXPECT_EQ(service.process().out().find(token), std::string::npos);
}

}  // namespace
}  // namespace qel::desktop::vesk_test
