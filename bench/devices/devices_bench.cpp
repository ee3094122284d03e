// Figures of the device relay, against two real services on loopback over real keepers:
//  1. 1,000 sequential `status` and `read_frames` calls relayed through the peer, beside the
//     same calls made directly on the peer in the same run (the anchor): median and p99;
//  2. 50 concurrent relayed `read_frames` with wait_ms 25,000 on a quiet session, each timed,
//     while GET /api/sessions, a relayed `status` and the same `status` made directly on the
//     peer (the anchor) are timed on the side.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "desktop/peers/tests/support/peers.h"

using namespace qel::desktop;
using namespace qel::desktop::peers_test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int CALLS = 1'000;
constexpr int LONG_POLLS = 50;

// The floating-point duration keeps fractions of a millisecond: 1,500 µs gives 1.5, where an
// integer cast would cut it to 1.
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// If the file can't be opened the three strings stay empty and the result is just two spaces, so a
// missing load figure doesn't stop the run.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Summary {
  double median, p99, max;
};

// Takes the samples by value, so sorting leaves the caller's order alone. There must be at least
// one sample, since both the index and back() need an element.
Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The index is cut down, not interpolated. With 1,000 samples, 0.50 * 999 = 499.5 picks index
  // 499 and 0.99 * 999 = 989.01 picks index 989.
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99), samples.back()};
}

void row(const char* what, const Summary& s, const char* goal) {
  std::printf("%-44s median %7.2f ms  p99 %7.2f ms  max %8.2f ms  %s\n", what, s.median, s.p99,
              s.max, goal);
}

// Keep-alive HTTP to one service on one connection.
class Client {
 public:
  explicit Client(SessionService& service)
      : service_(service), connection_(service.process().port()) {}
  Reply request(const std::string& method, const std::string& target,
                const std::string& body = "") {
    connection_.send(testing::request_text(service_.process(), method, target,
                                           "Content-Type: application/json\r\n", body));
    // The 60 s given here has to stay above the longest wait_ms sent, 25 s, or the long polls
    // would be cut off before their answer.
    return connection_.read_reply(60s);
  }

 private:
  // Not owned: the service must outlive the client.
  SessionService& service_;
  testing::Connection connection_;
};

std::vector<double> timed_calls(Client& client, const std::string& target,
                                const std::string& body) {
  std::vector<double> samples;
  for (int i = 0; i < CALLS; ++i) {
    // The connection was opened when the client was built, so a sample covers building the
    // request, sending it and reading the reply.
    const auto start = Clock::now();
    Reply reply = client.request("POST", target, body);
    samples.push_back(millis(Clock::now() - start));
    if (reply.status != 200) {
      std::fprintf(stderr, "call failed: %d %s\n", reply.status, reply.body.c_str());
      // One failed call ends the whole run, so no summary mixes failures with good calls.
      std::exit(1);
    }
  }
  return samples;
}

}  // namespace

int main() {
  ::setenv("SHELL", "/bin/sh", 1);
  // Declared before the home service, so it is destroyed after it and the relay's target outlives
  // the relay.
  SessionService peer;
  if (!peer.ready()) return 1;
  auto home = workspace({paired("peer", peer)});
  if (!home->ready()) return 1;
  const std::string id = body_of(home->post("/api/devices/peer/sessions", "")).value("session", "");
  // A reply without a session id yields the empty default and stops here too.
  if (id.size() != 32) return 1;
  std::this_thread::sleep_for(500ms);  // the shell's first output

  Client direct(peer), relayed(*home);
  // The session is created through the relay but lives on the peer under the same id, so both
  // paths reach the same session.
  const std::string direct_target = "/api/sessions/" + id;
  const std::string relayed_target = "/api/devices/peer/sessions/" + id;
  const std::string status = R"({"type":"status"})";
  const std::string frames = R"({"type":"read_frames","after":0})";
  std::printf("devices relay, %d calls each, load average %s\n", CALLS, load_average().c_str());
  const Summary direct_status = summarize(timed_calls(direct, direct_target, status));
  const Summary relayed_status = summarize(timed_calls(relayed, relayed_target, status));
  const Summary direct_frames = summarize(timed_calls(direct, direct_target, frames));
  const Summary relayed_frames = summarize(timed_calls(relayed, relayed_target, frames));
  row("status, directly on the peer (anchor)", direct_status, "");
  row("status, relayed", relayed_status, "goal: median <= anchor + 2 ms, p99 < 20 ms");
  row("read_frames, directly on the peer (anchor)", direct_frames, "");
  row("read_frames, relayed", relayed_frames, "goal: median <= anchor + 2 ms, p99 < 20 ms");

  // A quiet session: nothing new after the current end, so every long poll waits it out.
  json end = body_of(relayed.request("POST", relayed_target, frames));
  // Needs at least one frame in the reply, which is why the shell was given time to print first.
  const std::uint64_t after = end["frames"].back()["next"];
  const std::string long_poll =
      json({{"type", "read_frames"}, {"after", after}, {"wait_ms", 25'000}}).dump();
  std::printf("%d relayed read_frames with wait_ms 25,000, load average %s\n", LONG_POLLS,
              load_average().c_str());
  std::vector<std::future<std::pair<int, double>>> polls;
  for (int i = 0; i < LONG_POLLS; ++i) {
    // The async policy gives each poll its own thread at once; a deferred one would only run
    // inside get(), one after another.
    polls.push_back(std::async(std::launch::async, [&] {
      // Each poll has its own connection, opened before its clock starts.
      Client client(*home);
      const auto start = Clock::now();
      Reply reply = client.request("POST", relayed_target, long_poll);
      return std::pair{reply.status, millis(Clock::now() - start) / 1000.0};
    }));
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> sessions_samples, status_samples, direct_samples;
  Client side(*home), peer_side(peer);
  // With the 500 ms pause this ends about 20.5 s after the polls began, inside their 25 s wait, so
  // the side calls are measured while the polls are pending.
  const auto side_until = Clock::now() + 20s;
  while (Clock::now() < side_until) {
    auto start = Clock::now();
    side.request("GET", "/api/sessions");
    sessions_samples.push_back(millis(Clock::now() - start));
    // The three calls alternate within each round, so the relayed and direct figures meet the same
    // load.
    start = Clock::now();
    side.request("POST", relayed_target, status);
    status_samples.push_back(millis(Clock::now() - start));
    start = Clock::now();
    peer_side.request("POST", direct_target, status);
    direct_samples.push_back(millis(Clock::now() - start));
    std::this_thread::sleep_for(50ms);
  }
  double earliest = 1e9, latest = 0;
  int answered = 0;
  for (auto& poll : polls) {
    auto [code, seconds] = poll.get();
    if (code == 200) ++answered;
    // Polls with other statuses count in the range too, so an early failure shows as a low
    // minimum.
    earliest = std::min(earliest, seconds);
    latest = std::max(latest, seconds);
  }
  std::printf("long polls answered 200: %d of %d, in %.1f to %.1f s (goal: all, 25 to 31 s)\n",
              answered, LONG_POLLS, earliest, latest);
  row("GET /api/sessions meanwhile", summarize(sessions_samples), "goal: p99 < 100 ms");
  row("status directly on the peer meanwhile (anchor)", summarize(direct_samples), "");
  row("relayed status meanwhile", summarize(status_samples), "goal: p99 < 100 ms");
  std::printf("load average at the end %s\n", load_average().c_str());
  // Missed goals don't change the exit code; they show only in the printed rows.
  return 0;
}
