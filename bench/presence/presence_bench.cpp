// Figures of the presence routes on one real service: 16 clients post 5,000 events in all while
// one client polls GET /api/presence on a journal kept full (about 1 MiB) and another times
// GET /api/resources of the same service (the anchor). Afterwards every journal line must
// parse, the listener must have every event, and each client's events still in the journal
// must be the unbroken tail of what it sent (a trim only ever drops the oldest lines).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "desktop/tests/support/presence_listener.h"
#include "desktop/sessions/tests/support/sessions_service.h"

using namespace qel::desktop;
using Clock = std::chrono::steady_clock;
using sessions_test::body_of;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Also the step between one client's event numbers, so the posting loop and the gap check both
// depend on it. With 5,000 events, clients 0 to 7 send 313 each and clients 8 to 15 send 312.
constexpr int CLIENTS = 16;
constexpr int EVENTS = 5'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Summary {
  std::size_t count;
  double median, p99, max;
};

// Sorts its own copy, so the caller's samples keep their order. There must be at least one sample,
// because size() - 1 is unsigned and back() needs an element.
Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The index is cut down to a whole number, with no interpolation: for 5,000 samples, 0.99 *
  // 4,999 = 4,949.01 picks samples[4949].
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {samples.size(), at(0.50), at(0.99), samples.back()};
}

void row(const char* what, const Summary& s, const char* goal) {
  std::printf("%-36s n %5zu  median %6.2f ms  p99 %6.2f ms  max %7.2f ms  %s\n", what, s.count,
              s.median, s.p99, s.max, goal);
}

// Keeps one connection for its whole life and waits for each reply before it returns, so requests
// on it never overlap. Each thread makes its own. The service is held by reference and must
// outlive it.
class Client {
 public:
  explicit Client(sessions_test::SessionService& service)
      : service_(service), connection_(service.process().port()) {}
  testing::Reply request(const std::string& method, const std::string& target,
                         const std::string& body = "") {
    connection_.send(testing::request_text(service_.process(), method, target,
                                           "Content-Type: application/json\r\n", body));
    return connection_.read_reply(60s);
  }

 private:
  sessions_test::SessionService& service_;
  testing::Connection connection_;
};

}  // namespace

int main() {
  testing::PrivateDir home;
  // A full journal before the first post: reads always see the whole 256 KiB window.
  {
    std::ofstream journal(home.path() / "presence.jsonl");
    const std::string line =
        json{{"at", 1}, {"kind", "say"}, {"say", std::string(120, 's')}, {"seat", "filler"}}
            .dump() + "\n";
    // Adds whole lines only and stops before the limit is passed. A line is 167 bytes with its
    // newline, so 6,227 of them make 1,039,909 bytes. The enclosing block then closes the stream,
    // which flushes the journal before the service starts.
    for (std::size_t size = 0; size + line.size() <= 1'040'000; size += line.size()) {
      journal << line;
    }
  }
  presence_test::LineListener listener(home.path() / "presence.sock");
  ::setenv("QEL_HOME", home.path().c_str(), 1);
  // Built while QEL_HOME names the private folder that holds the filled journal and the listener's
  // socket. The variable is removed again straight afterwards.
  sessions_test::SessionService service;
  ::unsetenv("QEL_HOME");
  if (!service.ready()) return 1;

  std::atomic<bool> posting{true};
  // One vector per client, sized before the threads start, so each thread appends to its own
  // without a lock. The main thread reads them only after the joins.
  std::vector<std::vector<double>> posts(CLIENTS);
  std::vector<double> reads, anchors;
  std::atomic<int> failures{0};
  std::printf("presence: %d clients post %d events, load average %s\n", CLIENTS, EVENTS,
              load_average().c_str());

  std::thread reader([&] {
    Client client(service);
    while (posting) {
      auto start = Clock::now();
      auto reply = client.request("GET", "/api/presence");
      // The clock stops before the body is parsed, so the check below is not part of the figure.
      reads.push_back(millis(Clock::now() - start));
      // The row count must stay at 60 while posts arrive. The body is parsed only when the status
      // is 200.
      if (reply.status != 200 || body_of(reply)["rows"].size() != 60) ++failures;
    }
  });
  std::thread anchor([&] {
    Client client(service);
    while (posting) {
      auto start = Clock::now();
      auto reply = client.request("GET", "/api/resources");
      anchors.push_back(millis(Clock::now() - start));
      if (reply.status != 200) ++failures;
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    // The client number is captured by value because the loop goes on changing c while the threads
    // run.
    clients.emplace_back([&, c] {
      Client client(service);
      // Client 3 sends events 3, 19, 35 and so on up to 4,995. No number is used twice, and each
      // client's own numbers only rise.
      for (int i = c; i < EVENTS; i += CLIENTS) {
        const std::string body =
            json{{"seat", "seat-" + std::to_string(c)},
                 {"event",
                  {{"kind", "act"}, {"id", "e" + std::to_string(i)}, {"tool", "Bash"},
                   {"say", "step " + std::to_string(i) + " of a long build"}}}}
                .dump();
        auto start = Clock::now();
        auto reply = client.request("POST", "/api/presence", body);
        posts[c].push_back(millis(Clock::now() - start));
        if (reply.status != 200) ++failures;
      }
    });
  }
  // The posters finish first, and only then does the flag stop the two polling threads, so both
  // keep up their load during every post. Their samples may be read once they are joined too.
  for (auto& client : clients) client.join();
  posting = false;
  reader.join();
  anchor.join();

  std::vector<double> all_posts;
  for (auto& samples : posts) all_posts.insert(all_posts.end(), samples.begin(), samples.end());
  const Summary post = summarize(all_posts), read = summarize(reads), base = summarize(anchors);
  row("GET /api/resources (anchor)", base, "");
  row("POST /api/presence", post, "goal: median <= anchor + 1 ms");
  row("GET /api/presence, full journal", read, "goal: p99 < 20 ms");

  // Every line parses; per client, the events kept are the unbroken tail of what it sent.
  std::ifstream journal(home.path() / "presence.jsonl");
  std::string line;
  std::size_t lines = 0, unparsable = 0;
  std::map<int, std::vector<int>> kept;
  while (std::getline(journal, line)) {
    ++lines;
    // With exceptions turned off, a broken line gives a discarded value, which is counted instead
    // of ending the program.
    json row = json::parse(line, nullptr, false);
    if (row.is_discarded()) {
      ++unparsable;
      continue;
    }
    // Skips the filler rows. A row with seat "seat-3" and id "e19" adds 19 to the list of client
    // 3.
    if (row.value("seat", "").rfind("seat-", 0) == 0) {
      kept[std::stoi(row["seat"].get<std::string>().substr(5))].push_back(
          std::stoi(row["id"].get<std::string>().substr(1)));
    }
  }
  int gaps = 0;
  for (auto& [client, ids] : kept) {
    // For client 3, the ids 19, 35, 67 count as one gap, since 51 should follow 35.
    for (std::size_t i = 1; i < ids.size(); ++i) gaps += ids[i] != ids[i - 1] + CLIENTS;
    // The newest event must still be there: 4,995 + 16 is past 5,000, but a list ending at 4,979
    // gives 4,995 and counts as a gap. A client with no rows left has no entry in the map and adds
    // nothing.
    if (!ids.empty() && ids.back() + CLIENTS < EVENTS) ++gaps;
  }
  auto pushed = listener.wait_lines(EVENTS);
  std::printf("journal: %zu lines, %zu unparsable, %d gaps; listener: %zu of %d lines; "
              "failed requests: %d; load average %s\n",
              lines, unparsable, gaps, pushed.size(), EVENTS, failures.load(),
              load_average().c_str());
  // The exit code covers correctness alone. The time goals are printed beside the figures but
  // never fail the run.
  return unparsable == 0 && gaps == 0 && pushed.size() == EVENTS && failures == 0 ? 0 : 1;
}
