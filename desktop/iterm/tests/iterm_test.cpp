// The iTerm route of the real service against small bridge scripts run by python3.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

const std::string GENERIC =
    "Operation failed; no automatic retry. Check the session before sending input again.";
const std::string UNAVAILABLE =
    "iTerm bridge unavailable. iTerm must be running with its Python API enabled.";

// Answers every request line with {"got": <the line as received>}.
const std::string ECHO_BRIDGE = R"(import sys, json
for line in sys.stdin:
    print(json.dumps({"got": line}))
)";

struct Bridge {
  // `script`: the bridge's Python source; empty for no --iterm-bridge option.
  explicit Bridge(const std::string& script, bool with_python = true) {
    auto options = files.base_options();
    if (with_python) options.insert(options.end(), {"--iterm-python", python()});
    if (!script.empty()) {
      write_file(files.root.path() / "bridge.py", script);
      options.insert(options.end(), {"--iterm-bridge", (files.root.path() / "bridge.py").string()});
    }
    service = std::make_unique<ServiceProcess>(options);
    EXPECT_TRUE(service->wait_ready()) << service->err();
  }
  static std::string python() {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
      if (std::filesystem::exists(candidate)) return candidate;
    }
    return "python3";
  }
  Reply call(const std::string& body) {
    return exchange(
        service->port(),
        request_text(*service, "POST", "/api/iterm", "Content-Type: application/json\r\n", body),
        20s);
  }
  ServiceFiles files;
  std::unique_ptr<ServiceProcess> service;
};

// Whether a live interpreter runs the script ("-u <script>", as the service starts it; the
// service's own command line names the script after "--iterm-bridge"): one that has ended and
// is not reaped yet has no command line left.
bool runs(const std::filesystem::path& script) {
  const std::string started_as = std::string("-u") + '\0' + script.string() + '\0';
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // A process that ends while its command line is read fails the read, which the stream
    // reports by throwing: it runs nothing.
    try {
      std::ifstream in(entry.path() / "cmdline");
      std::string command((std::istreambuf_iterator<char>(in)), {});
      if (command.find(started_as) != std::string::npos) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

TEST(Iterm, AnswersUnavailableWithoutABridge) {
  for (bool with_python : {false, true}) {
    Bridge bridge("", with_python);
    auto reply = bridge.call(R"({"action":"list"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, UNAVAILABLE);
    EXPECT_EQ(bridge.call(R"({"action":"List"})").body, GENERIC) << "checked before the bridge";
  }
}

TEST(Iterm, WritesOneCompactLinePerRequest) {
  Bridge bridge(ECHO_BRIDGE);
  struct Case {
    std::string body, line;
  };
  const std::vector<Case> cases = {
      {R"({"action":"list"})", R"({"action":"list","id":null,"text":null})"},
      {R"({"text":null,"id":"w1","action":"screen"})",
       R"({"action":"screen","id":"w1","text":null})"},
      {R"({"action":"input","id":"w1","text":"a\nb\"c"})",
       R"({"action":"input","id":"w1","text":"a\nb\"c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = bridge.call(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["got"], c.line + "\n");
  }
  std::string longest(16'384, 'x');
  EXPECT_EQ(bridge.call(R"({"action":"input","text":")" + longest + "\"}").status, 200);
  auto too_long = bridge.call(R"({"action":"list","text":")" + longest + "x\"}");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, GENERIC);
  EXPECT_EQ(bridge.call(R"({"action":"list"})").status, 200) << "a refusal keeps the bridge";
}

TEST(Iterm, MatchesRepliesByOrderAndSkipsLinesThatAreNotJson) {
  Bridge bridge(R"(import sys
print('"hello"')
for line in sys.stdin:
    print('not json')
    print('[1, 2]')
)");
  auto first = bridge.call(R"({"action":"list"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"("hello")") << "a greeting answers the first request";
  EXPECT_EQ(bridge.call(R"({"action":"list"})").body, "[1,2]");
}

TEST(Iterm, DiscardsASlowBridgeForGood) {
  Bridge bridge(R"(import sys, time
for line in sys.stdin:
    time.sleep(5)
    print('{}')
)");
  auto slow = bridge.call(R"({"action":"list"})");
  EXPECT_EQ(slow.status, 400);
  EXPECT_EQ(slow.body, GENERIC);
  auto after = bridge.call(R"({"action":"list"})");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, UNAVAILABLE);
}

TEST(Iterm, DiscardsABridgeThatHasExited) {
  Bridge bridge("import sys\nsys.exit(0)\n");
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (runs(bridge.files.root.path() / "bridge.py") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  auto gone = bridge.call(R"({"action":"list"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, GENERIC);
  EXPECT_EQ(bridge.call(R"({"action":"list"})").status, 503);
}

TEST(Iterm, SerialisesConcurrentRequests) {
  // The script answers each line after a pause and says how many requests it held at once.
  Bridge bridge(R"(import os, select, time
def request():
    data = b''
    while not data.endswith(b'\n'):
        byte = os.read(0, 1)
        if not byte:
            raise SystemExit
        data += byte
while True:
    request()
    time.sleep(0.2)
    waiting = select.select([0], [], [], 0)[0]
    print('{"overlap": %s}' % ('true' if waiting else 'false'), flush=True)
)");
  std::vector<std::thread> callers;
  std::vector<std::string> bodies(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { bodies[i] = bridge.call(R"({"action":"list"})").body; });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& body : bodies) EXPECT_EQ(body, R"({"overlap":false})");
}

}  // namespace
}  // namespace qel::desktop::testing
