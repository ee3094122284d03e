// Figures of the session routes against a real service and real keepers:
//  1. keystroke-to-echo latency of 1,000 keystrokes to `cat` through POST /api/sessions/{id}
//     and the doorbell (announced, and bytes in hand after read_frames), beside the same through
//     a direct keeper connection (input round trip and a subscription);
//  2. read_frames throughput while a session prints 100 MB, beside direct read_frame round
//     trips, with the gaps a continuous reader saw;
//  3. the status round trip under wrk with 64 connections.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/text/file_drop_base64.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/session_routes.h"
#include "desktop/sessions/tests/support/doorbell_websocket.h"
#include "desktop/sessions/tests/support/sessions_service.h"
#include "protocol/frame.h"

using namespace qel::desktop;
using namespace qel::desktop::sessions_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int KEYSTROKES = 1'000;
// Decimal megabytes, like the MB figures in the table. print_and_read compares this with delivered
// plus lost bytes to know when the print can be over.
constexpr std::uint64_t PRINTED = 100'000'000;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Every figure goes into one table, printed at the end with the load average.
struct Row {
  std::string what, figure, goal;
};
// Filled by goal_row in the order the parts run, and read by print_table at the end.
std::vector<Row> table;

// Also writes the figure to standard error at once, so a long run shows progress and keeps its
// finished figures if a later part fails.
void goal_row(const std::string& what, const std::string& figure, const std::string& goal) {
  table.push_back({what, figure, goal});
  std::fprintf(stderr, "%s: %s\n", what.c_str(), figure.c_str());
}

// Passes three doubles whatever the pattern asks for, and snprintf ignores the spare ones.
// Patterns may therefore hold at most three conversions, all for floating point, which is why
// counts are printed with %.0f. Longer text is cut at 159 characters.
std::string text(const char* pattern, double a, double b = 0, double c = 0) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

// Takes microseconds and prints milliseconds. The samples must not be empty, because size() - 1
// would wrap around. With 1,000 samples, p99 is the sorted entry at index 989 (0.99 * 999, cut to
// a whole number), so ten entries follow it.
void report(const char* what, std::vector<double> samples, const char* goal = "") {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  goal_row(what, text("p50 %.2f ms, p99 %.2f ms", at(0.50) / 1000, at(0.99) / 1000), goal);
}

void print_table() {
  double load[3] = {};
  (void)::getloadavg(load, 3);
  std::printf("\nSession routes, side by side in one run; load average %.2f %.2f %.2f\n\n", load[0],
              load[1], load[2]);
  // The widths match the dashes of the second line, which makes the output a Markdown table.
  // Longer text is not cut, it just pushes its column out.
  auto line = [](const std::string& what, const std::string& figure, const std::string& goal) {
    std::printf("| %-58s | %-38s | %-30s |\n", what.c_str(), figure.c_str(), goal.c_str());
  };
  line("measure", "result", "goal");
  line(std::string(58, '-'), std::string(38, '-'), std::string(30, '-'));
  for (const auto& row : table) line(row.what, row.figure, row.goal);
}

// Keep-alive HTTP to the service on one connection.
class Client {
 public:
  // Keeps a reference to the service, which must outlive the client. Requests go out one at a
  // time, each reply being read before the next request is sent.
  explicit Client(SessionService& service) : service_(service), connection_(service.process().port()) {}
  json post(const std::string& target, const std::string& body) {
    // With exceptions turned off, a malformed body gives a discarded value instead of throwing
    // here.
    return json::parse(post_raw(target, body), nullptr, false);
  }
  // The reply's body as it came.
  std::string post_raw(const std::string& target, const std::string& body) {
    connection_.send(testing::request_text(service_.process(), "POST", target,
                                           "Content-Type: application/json\r\n", body));
    return connection_.read_reply(30s).body;
  }

 private:
  SessionService& service_;
  testing::Connection connection_;
};

// Goes through unsigned char so that bytes above 127 become 128 to 255 and not negative numbers.
// "a\n" becomes [97,10].
json bytes_json(const std::string& text) {
  json data = json::array();
  for (unsigned char c : text) data.push_back(c);
  return data;
}

// Finds the current end of the output by reading from position 0 until a reply makes no progress.
// Replies ending at 4096, 9000 and 9000 give 9000. It relies on a reply with nothing new still
// carrying a frame whose `next` repeats the position asked for. While a session prints faster than
// this reads, it does not return.
std::uint64_t output_end(Client& client, const std::string& target) {
  json reply = client.post(target, json({{"type", "read_frames"}, {"after", 0}}).dump());
  std::uint64_t after = reply["frames"].back()["next"];
  for (;;) {
    reply = client.post(target, json({{"type", "read_frames"}, {"after", after}}).dump());
    std::uint64_t next = reply["frames"].back()["next"];
    if (next == after) return after;
    after = next;
  }
}

// Reads on from `after` until the marker has been seen, and leaves `after` behind the last reply
// read. There is no time limit over the whole wait: `wait_ms` covers a single request.
void wait_for_output(Client& client, const std::string& target, std::uint64_t& after,
                     const std::string& marker) {
  std::string seen;
  while (seen.find(marker) == std::string::npos) {
    json reply = client.post(
        target, json({{"type", "read_frames"}, {"after", after}, {"wait_ms", 2000}}).dump());
    for (const auto& frame : reply["frames"]) {
      seen += decode_base64(frame["data_b64"].get<std::string>()).value_or("");
    }
    after = reply["frames"].back()["next"];
    // Keeps a tail of the earlier output, so that a marker split between two replies can still
    // match, without the text growing forever.
    if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
  }
}

// Opens a connection of its own and asks for output from `after` on. The caller owns the
// descriptor and must close it.
int keeper_subscription(const std::filesystem::path& path, std::uint64_t after) {
  int fd = connect_unix(path, 3s);
  qel::protocol::Request request{1, qel::protocol::op::Subscribe{after}};
  (void)qel::protocol::write_message(fd, request, {});
  return fd;
}

// Measures one session in two ways, first through the service, then directly at its keeper.
// `after` is the position read so far, and a keystroke counts as echoed when output beyond it
// appears. It must be up to date before each keystroke, or older output would pass for the echo.
void echo_latency(SessionService& service) {
  Client client(service);
  std::string id = service.create_session();
  std::string target = "/api/sessions/" + id;
  std::uint64_t generation =
      client.post(target, R"({"type":"acquire","takeover":false})")["generation"];
  // One counter for both halves: the direct inputs further down go on from the last number the
  // HTTP inputs used, in the same generation.
  std::uint64_t sequence = 0;
  auto type = [&](const std::string& text) {
    return client.post(target, json({{"type", "input"},
                                     {"generation", generation},
                                     {"sequence", ++sequence},
                                     {"data", bytes_json(text)}})
                                   .dump());
  };
  std::uint64_t after = 0;
  type("exec cat\n");
  std::fprintf(stderr, "typed\n");
  // This matches the terminal's echo of the typed line, which can come before the shell has run
  // it. The pause below gives cat time to take over, and output_end then moves past whatever was
  // printed meanwhile.
  wait_for_output(client, target, after, "exec cat\r\n");
  std::fprintf(stderr, "cat runs\n");
  std::this_thread::sleep_for(300ms);
  after = output_end(client, target);

  TestWebSocket bell(service.process().port(), service.process().host(), target + "/doorbell");
  // Authentication goes first, then the subscription from the current end, so earlier output is
  // not announced.
  bell.send_text(json({{"type", "auth"}, {"token", service.process().capability()}}).dump());
  bell.send_text(json({{"type", "subscribe"}, {"after", after}}).dump());

  std::vector<double> announced, in_hand;
  for (int i = 0; i < KEYSTROKES; ++i) {
    // Happens at i = 199, 399 and so on, five times in 1,000 keystrokes, and outside the timed
    // part.
    if (i % 200 == 199) {  // keep the line short
      type("\n");
      std::this_thread::sleep_for(20ms);
      after = output_end(client, target);
      // Empties the doorbell until it has been quiet for 50 ms. Events for the newline left in the
      // queue would otherwise be read during the next measurement.
      for (auto f = bell.next(50ms); f; f = bell.next(50ms)) {
      }
    }
    auto start = Clock::now();
    // Returns when the POST has been answered, so the figure for the announcement includes the
    // whole input request.
    type("a");
    for (;;) {
      auto event = bell.next(5s);
      // A missing event ends the wait after 5 s but still leaves a sample, so a lost echo shows up
      // as a very slow one.
      if (!event) break;
      json value = json::parse(event->payload);
      // Events of other types, and output ending at or before `after`, are passed over.
      if (value["type"] == "output" && value["next"].get<std::uint64_t>() > after) break;
    }
    announced.push_back(micros(Clock::now() - start));
    json frames =
        client.post(target, json({{"type", "read_frames"}, {"after", after}}).dump());
    after = frames["frames"].back()["next"];
    // Counted from the same start as the announcement, so this figure contains that one plus the
    // read_frames round trip.
    in_hand.push_back(micros(Clock::now() - start));
  }
  report("echo: HTTP input, doorbell event", announced);
  report("echo: HTTP input, doorbell event, read_frames answered", in_hand,
         "<= 20 ms p99 with the paint");

  // The same keystrokes straight to the keeper.
  auto path = *session_path(service.state_dir(), id);
  // Ends the line the first half left unfinished, so the direct half starts on a short line too.
  type("\n");
  std::this_thread::sleep_for(50ms);
  after = output_end(client, target);
  int subscription = keeper_subscription(path, after);
  std::vector<double> direct;
  for (int i = 0; i < KEYSTROKES; ++i) {
    if (i % 200 == 199) {
      (void)rpc(service.state_dir(), id,
                qel::protocol::op::Input{generation, ++sequence, {'\n'}});
      std::this_thread::sleep_for(20ms);
      ::close(subscription);
      after = output_end(client, target);
      // Where the first half drains its doorbell, this one replaces the subscription: the new one
      // starts at the new end, and frames still waiting on the old connection go with it.
      subscription = keeper_subscription(path, after);
    }
    auto start = Clock::now();
    (void)rpc(service.state_dir(), id, qel::protocol::op::Input{generation, ++sequence, {'a'}});
    for (;;) {
      auto frame = qel::protocol::read_message<qel::protocol::Response>(subscription, Clock::now() + 5s);
      if (!frame) break;
      auto* f = std::get_if<qel::protocol::response::Frame>(&*frame);
      // Responses of other kinds and frames without data are no echo, so the wait goes on.
      if (f && !f->data.empty()) {
        after = f->next;
        break;
      }
    }
    direct.push_back(micros(Clock::now() - start));
  }
  ::close(subscription);
  report("  the same straight to the keeper (input, subscription)", direct);
}

struct Throughput {
  double seconds = 0;
  std::uint64_t bytes = 0;    // delivered to the reader
  std::uint64_t skipped = 0;  // lost to gaps: the reader fell more than the history behind
  int gaps = 0;
  std::uint64_t requests = 0;
};

// Starts a 100 MB print in a fresh session and reads it with `read` from the current end until
// the session has been quiet for a while after the print. `read` returns the frames it got as
// (start, next, gap) and whether anything was new.
struct Piece {
  // The frame covers the positions from `start` up to but not including `next`. `gap` says that
  // output before `start` was lost to this reader.
  std::uint64_t start, next;
  bool gap;
};
// The positions of a frames reply's frames, found by their keys. A generic JSON DOM of a
// 2.8 MB reply takes this client tens of milliseconds (a browser's parser a few), during which
// a reader following a fast print falls more than the history behind: that would measure this
// client, not the service.
std::vector<Piece> frame_positions(const std::string& body) {
  std::vector<Piece> pieces;
  // A reply of another type, such as an error, gives no pieces, which print_and_read takes as
  // nothing new.
  if (body.find(R"("type":"frames")") == std::string::npos) return pieces;
  // Returns the number right behind the key, and where the key was found so the next search can go
  // on from there. strtoull stops at the first character that is no digit.
  auto number_after = [&](std::string_view key, std::size_t from) -> std::pair<std::uint64_t, std::size_t> {
    std::size_t at = body.find(key, from);
    if (at == std::string::npos) return {0, at};
    return {std::strtoull(body.c_str() + at + key.size(), nullptr, 10), at};
  };
  // Each frame's keys come in order: …"data_b64":"…","exited":…,"gap":…,…,"next":…,…,"start":….
  for (std::size_t at = body.find(R"("data_b64":")"); at != std::string::npos;
       at = body.find(R"("data_b64":")", at + 1)) {
    // The key with its opening quote is 12 characters long, so the search starts at the first
    // Base64 character and finds the closing quote, even when the data is empty. For
    // "data_b64":"eHg=","gap":false,"next":12,"start":10 the result is the piece {10, 12, false}.
    at = body.find('"', at + 12);  // past the Base64, which holds no quote
    const bool gap = body.compare(body.find(R"("gap":)", at) + 6, 4, "true") == 0;
    auto [next, next_at] = number_after(R"("next":)", at);
    auto [start, start_at] = number_after(R"("start":)", next_at);
    pieces.push_back(Piece{start, next, gap});
    at = start_at;
  }
  return pieces;
}

// The reader is a parameter so that both ways of reading face the same print, bookkeeping and end
// condition. It gets the client, the session's id and route, and the position to read from, and
// need not keep a position itself.
template <class Reader>
Throughput print_and_read(SessionService& service, Reader read) {
  Client client(service);
  std::string id = service.create_session();
  std::string target = "/api/sessions/" + id;
  std::uint64_t generation =
      client.post(target, R"({"type":"acquire","takeover":false})")["generation"];
  std::this_thread::sleep_for(300ms);
  std::uint64_t after = output_end(client, target);
  // tr turns the zero bytes into a printable letter. The echoed command line and the prompt come
  // on top, so the total ends a little above PRINTED.
  std::string command = "head -c " + std::to_string(PRINTED) + " /dev/zero | tr '\\0' x\n";
  client.post(target, json({{"type", "input"},
                            {"generation", generation},
                            {"sequence", 1},
                            {"data", bytes_json(command)}})
                          .dump());
  Throughput result;
  auto start = Clock::now();
  auto last_output = start;
  // Both conditions must be met to stop: the full amount accounted for, delivered or lost, and
  // half a second without output. The second one takes in the prompt that follows the print.
  while (result.bytes + result.skipped < PRINTED || Clock::now() - last_output < 500ms) {
    std::vector<Piece> pieces = read(client, id, target, after);
    ++result.requests;
    bool fresh = false;
    for (const auto& piece : pieces) {
      if (piece.gap) {
        ++result.gaps;
        // With `after` at 1,000,000 and a piece from 1,400,000 to 1,500,000 marked as a gap,
        // 400,000 bytes are lost and 100,000 delivered. This must come before `after` moves on
        // below.
        result.skipped += piece.start - after;
      }
      if (piece.next > piece.start) fresh = true;
      result.bytes += piece.next - piece.start;
      after = piece.next;
    }
    // Without this exit a session that stalls, or a reader that keeps failing, would hold the loop
    // forever, because the full amount would never be reached.
    if (fresh) {
      last_output = Clock::now();
    } else if (Clock::now() - last_output > 5s) {
      break;  // the print has ended (or stalled)
    }
  }
  // Measured to the last output, so the quiet time that ends the loop does not lower the rate.
  result.seconds = std::chrono::duration<double>(last_output - start).count();
  return result;
}

// Catching up over a full history: a quiet session holding the whole 1 MiB history is read
// from position 0 to its end again and again, through the service and straight from the keeper.
struct CatchUp {
  // Rates are in millions of bytes per second, matching the goal in the table.
  double service_mbps = 0;
  double keeper_mbps = 0;
  double in_process_mbps = 0;  // the service's own gathering and reply, without HTTP
  double frames_per_second = 0;
};

CatchUp catch_up(SessionService& service) {
  Client client(service);
  std::string id = service.create_session();
  std::string target = "/api/sessions/" + id;
  std::uint64_t generation =
      client.post(target, R"({"type":"acquire","takeover":false})")["generation"];
  // Prints well over the 1 MiB that the history holds, so it is full and its oldest part has been
  // dropped.
  std::string command = "head -c 3000000 /dev/zero | tr '\\0' y\n";
  client.post(target, json({{"type", "input"},
                            {"generation", generation},
                            {"sequence", 1},
                            {"data", bytes_json(command)}})
                          .dump());
  std::uint64_t end = 0;
  // Two looks 300 ms apart must find the same end. The starting values differ so that the loop is
  // entered.
  for (std::uint64_t seen = 1; seen != end;) {  // until the print has ended
    seen = end;
    std::this_thread::sleep_for(300ms);
    end = output_end(client, target);
  }
  // QEL_BENCH_ROUNDS lengthens the run for a profiler.
  const int ROUNDS = std::getenv("QEL_BENCH_ROUNDS") ? std::atoi(std::getenv("QEL_BENCH_ROUNDS")) : 20;
  CatchUp result;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  // The clock runs while the service answers; this client's own JSON parsing (a generic DOM
  // of megabytes, far slower than a browser's) is left out.
  Clock::duration answering{};
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::uint64_t after = 0; after < end;) {
      auto asked = Clock::now();
      std::string body = client.post_raw(
          target,
          json({{"type", "read_frames"}, {"after", after}, {"max_bytes", 2 * 1024 * 1024}}).dump());
      answering += Clock::now() - asked;
      json reply = json::parse(body, nullptr, false);
      for (const auto& frame : reply["frames"]) {
        // Counted from the frame's own start, not from `after`: position 0 has left the history,
        // and the dropped stretch must not count as delivered.
        bytes += frame["next"].get<std::uint64_t>() - frame["start"].get<std::uint64_t>();
        ++frames;
      }
      after = reply["frames"].back()["next"];
    }
  }
  double seconds = std::chrono::duration<double>(answering).count();
  result.service_mbps = bytes / seconds / 1e6;
  result.frames_per_second = frames / seconds;
  // `bytes` is used again for each of the three measurements, so it must be cleared between them.
  bytes = 0;
  auto start = Clock::now();
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::uint64_t after = 0; after < end;) {
      // One frame per round trip, where the service puts many into one reply. The clock runs over
      // the whole loop here, as there is no JSON parsing to leave out.
      auto response = rpc(service.state_dir(), id, qel::protocol::op::ReadFrame{after});
      auto* frame = response ? std::get_if<qel::protocol::response::Frame>(&*response) : nullptr;
      if (!frame) break;
      bytes += frame->next - frame->start;
      after = frame->next;
    }
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.keeper_mbps = bytes / seconds / 1e6;
  bytes = 0;
  std::uint64_t reply_bytes = 0;  // keeps the replies' text from being left out
  start = Clock::now();
  // The same keeper request as above, now handed to the service's own read_frames in this process,
  // with the same limit of 2 MiB as the HTTP requests.
  FrameSource source = [&](std::uint64_t after) {
    return rpc(service.state_dir(), id, qel::protocol::op::ReadFrame{after});
  };
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::uint64_t after = 0; after < end;) {
      auto reply = read_frames(source, after, 2 * 1024 * 1024);
      if (!reply || reply->frames.empty()) break;
      // Building the reply's text is part of the work being timed, so body() has to be called
      // inside the loop.
      reply_bytes += reply->body().size();
      // Takes the reply as one unbroken span from its first frame to its last, where the HTTP loop
      // adds up frame by frame.
      bytes += reply->frames.back().next - reply->frames.front().start;
      after = reply->frames.back().next;
    }
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.in_process_mbps = bytes / seconds / 1e6;
  if (reply_bytes == 0) result.in_process_mbps = 0;
  return result;
}

// Shared by throughput and by the run of this part alone in main, so both print the same rows and
// goals.
void catch_up_rows(const CatchUp& caught) {
  goal_row("read_frames catching up over a full history",
           text("%.0f MB/s (%.0f frames/s)", caught.service_mbps, caught.frames_per_second),
           ">= 160 MB/s (10,000 frames/s)");
  goal_row("  read_frame round trips straight to the keeper", text("%.0f MB/s", caught.keeper_mbps),
           "");
  goal_row("  the service's gathering and reply text, without HTTP",
           text("%.0f MB/s", caught.in_process_mbps), "");
}

void throughput(SessionService& service) {
  // As the web client reads: read_frames without waiting, and when nothing is new, the next
  // doorbell event.
  std::unique_ptr<TestWebSocket> bell;
  auto through_service = print_and_read(service, [&](Client& client, const std::string&,
                                                     const std::string& target,
                                                     std::uint64_t after) {
    // The doorbell is made on the first read, because the session and its route come into being
    // inside print_and_read. It subscribes from the position that read starts at.
    if (!bell) {
      bell = std::make_unique<TestWebSocket>(service.process().port(), service.process().host(),
                                             target + "/doorbell");
      bell->send_text(json({{"type", "auth"}, {"token", service.process().capability()}}).dump());
      bell->send_text(json({{"type", "subscribe"}, {"after", after}}).dump());
    }
    std::string body = client.post_raw(
        target,
        json({{"type", "read_frames"}, {"after", after}, {"max_bytes", 2 * 1024 * 1024}}).dump());
    std::vector<Piece> pieces = frame_positions(body);
    // A single piece ending where the read began means there was nothing new. The event itself is
    // dropped: it just ends the wait early, and the next read finds out what came. After 100 ms
    // the reader asks again anyway.
    if (pieces.size() == 1 && pieces[0].next == after) (void)bell->next(100ms);
    return pieces;
  });
  // Drops the subscription to the first session, so it does not run beside the direct measurement.
  bell.reset();
  auto direct = print_and_read(service, [&](Client&, const std::string& id, const std::string&,
                                            std::uint64_t after) {
    std::vector<Piece> pieces;
    auto response = rpc(service.state_dir(), id, qel::protocol::op::ReadFrame{after});
    if (!response) return pieces;
    auto* frame = std::get_if<qel::protocol::response::Frame>(&*response);
    if (!frame) return pieces;
    // The keeper answers at once even with nothing new, so a short pause keeps the loop from
    // spinning and taking processor time from the print.
    if (frame->data.empty()) std::this_thread::sleep_for(1ms);
    pieces.push_back({frame->start, frame->next, frame->gap});
    return pieces;
  });
  CatchUp caught = catch_up(service);
  const auto& r = through_service;
  // The share is of what the session produced: 99 MB delivered and 1 MB lost give 99.0%.
  goal_row("reader following a 100 MB print through read_frames",
           text("%.1f%% delivered, %.1f MB lost, %.0f gaps", 100.0 * r.bytes / (r.bytes + r.skipped),
                r.skipped / 1e6, r.gaps),
           ">= 99% delivered");
  // Delivered and lost bytes together, since the print produced both, over the time to the last
  // output.
  goal_row("  the print's own rate (what the reader had to follow)",
           text("%.0f MB/s over %.2f s, %.0f requests", (r.bytes + r.skipped) / r.seconds / 1e6,
                r.seconds, static_cast<double>(r.requests)),
           "");
  goal_row("  the same straight from the keeper (read_frame)",
           text("%.1f%% delivered, %.1f MB lost, %.0f gaps", 100.0 * direct.bytes /
                (direct.bytes + direct.skipped), direct.skipped / 1e6, direct.gaps),
           "");
  catch_up_rows(caught);
}

void status_under_wrk(SessionService& service) {
  std::string id = service.create_session();
  auto script = service.state_dir().parent_path() / "status.lua";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before wrk starts. The requests need the host and the capability as headers, as wrk
  // does not go through Client.
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = '{\"type\":\"status\"}'\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Host\"] = \"" << service.process().host() << "\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer "
                        << service.process().capability() << "\"\n";
  // Standard error is joined to the pipe. If the shell cannot find wrk, its message matches none
  // of the filters below, the figure stays empty and the row says so.
  std::string command = "wrk -t4 -c64 -d10s --latency -s " + script.string() + " " +
                        service.process().url() + "/api/sessions/" + id + " 2>&1";
  std::string figure;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string text = line;
      // Keeps the rate, the median and the 99th percentile. The lines about errors and replies
      // other than 2xx are kept as well, so a fast run of failing requests can be recognised in
      // the row.
      if (text.find("Requests/sec") != std::string::npos ||
          text.find(" 50%") != std::string::npos || text.find(" 99%") != std::string::npos ||
          text.find("Non-2xx") != std::string::npos || text.find("errors") != std::string::npos) {
        // Strips the newline at the end and the blanks in front, one character at a time: "
        // 50%    1.20ms\n" becomes "50%    1.20ms".
        while (!text.empty() && (text.back() == '\n' || text.front() == ' ')) {
          if (text.back() == '\n') text.pop_back(); else text.erase(0, 1);
        }
        figure += (figure.empty() ? "" : ", ") + text;
      }
    }
    ::pclose(pipe);
  }
  goal_row("status round trip, wrk -t4 -c64 -d10s", figure.empty() ? "wrk did not run" : figure, "");
}

}  // namespace

// The parts share one service and run one after another, each in sessions of its own. The status
// is 1 when the service does not start and 0 otherwise, whatever the figures say about the goals.
int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("SHELL", "/bin/sh", 1);
  SessionService service;
  if (!service.ready()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  // QEL_BENCH_ONLY=echo|read|catchup|wrk runs one part (for profiling); QEL_BENCH_SKIP_ECHO skips one.
  const char* only = std::getenv("QEL_BENCH_ONLY");
  // Without QEL_BENCH_ONLY every name matches. An unknown name matches nothing and leaves a table
  // without rows.
  auto runs = [&](std::string_view part) { return !only || part == only; };
  if (runs("echo") && !std::getenv("QEL_BENCH_SKIP_ECHO")) echo_latency(service);
  if (runs("read")) throughput(service);
  // Asked for by name alone, because throughput already includes the catch-up rows and a full run
  // would otherwise print them twice.
  if (only && std::string_view(only) == "catchup") {
    catch_up_rows(catch_up(service));
  }
  if (runs("wrk")) status_under_wrk(service);
  print_table();
  return 0;
}
