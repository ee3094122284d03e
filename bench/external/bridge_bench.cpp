// Latency of typing through stream bridges while the host floods them, through the built
// service and the fake terminal service on loopback: 50 pages, each on a session of its own
// with typing control, read their flooded streams and type a keystroke every 50 ms; the time
// from the page's send to the fake's receive log, p50 and p99, beside a direct client of the
// fake typing into a flooded stream of its own in the same run. Then the fake is killed:
// every bridge must end, and their grants must be free (a new page on each session takes
// control without takeover once the fake is back on its port).
// Goal: p99 under 50 ms.
// Run: bench/external/run bridge
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/external/direct_stream.h"
#include "bench/external/figures.h"
#include "desktop/external/tests/support/fake_terminal_service.h"
#include "desktop/sessions/tests/support/doorbell_websocket.h"
#include "desktop/sessions/tests/support/sessions_service.h"

using namespace qel::desktop;
using external_test::FakeTerminalService;
using nlohmann::json;
using sessions_test::SessionService;
using sessions_test::TestWebSocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qel::bench::load_average;
using qel::bench::percentile;

namespace {

constexpr int PAGES = 50;
constexpr int KEYSTROKES = 20;

std::string session(int n) {
  char id[35];
  std::snprintf(id, sizeof id, "s_%032x", n);
  return id;
}

// A page: auth, take control, then read whatever comes while another thread types.
struct Page {
  std::unique_ptr<TestWebSocket> socket;
  std::atomic<bool> ended{false};
  std::string first_control;
};

std::unique_ptr<Page> open_page(SessionService& service, int n) {
  auto page = std::make_unique<Page>();
  page->socket = std::make_unique<TestWebSocket>(
      service.process().port(), service.process().host(),
      "/api/external/external-box/" + session(n) + "/stream");
  page->socket->send_text(json{{"type", "auth"}, {"token", service.capability()}}.dump());
  page->socket->send_text(R"({"type":"take_control"})");
  return page;
}

// Reads until the stream ends; keeps the first control message.
void read_page(Page& page) {
  for (;;) {
    auto frame = page.socket->next(30s);
    if (!frame || frame->opcode == TestWebSocket::close) break;
    if (frame->opcode == TestWebSocket::text && page.first_control.empty() &&
        frame->payload.find("\"control\"") != std::string::npos) {
      page.first_control = frame->payload;
    }
  }
  page.ended = true;
}

}  // namespace

int main() {
  auto host = std::make_unique<FakeTerminalService>();
  const int port = host->port();
  const std::string token = host->token();
  host->set_flood(4'096);
  json hosts = json::array(
      {{{"id", "external-box"}, {"name", "Box"}, {"url", host->url()}, {"token", token}}});
  SessionService service({}, [&](const std::filesystem::path& dir) {
    testing::write_file(dir / "external-hosts.json", hosts.dump(), 0600);
  });
  if (!service.ready()) return 1;

  std::vector<std::unique_ptr<Page>> pages;
  std::vector<std::thread> readers;
  for (int i = 0; i < PAGES; ++i) {
    pages.push_back(open_page(service, i));
    readers.emplace_back(read_page, std::ref(*pages.back()));
  }
  if (!host->wait_open_streams(PAGES, 20s)) {
    std::fprintf(stderr, "only %zu bridges reached the host\n", host->open_streams());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  int granted = 0;
  for (const auto& page : pages) granted += page->first_control.find("granted") != std::string::npos;

  // Keystrokes: "k<page>.<n>", sent at a noted time; the fake notes when it got each.
  std::mutex sent_mutex;
  std::map<std::string, Clock::time_point> sent;
  std::vector<std::thread> typists;
  for (int i = 0; i < PAGES; ++i) {
    typists.emplace_back([&, i] {
      for (int k = 0; k < KEYSTROKES; ++k) {
        const std::string key = "k" + std::to_string(i) + "." + std::to_string(k);
        {
          std::lock_guard lock(sent_mutex);
          sent[key] = Clock::now();
        }
        pages[i]->socket->send(TestWebSocket::binary, key);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // The direct client: its own session, flooded the same way.
  std::vector<double> direct;
  std::thread direct_typist([&] {
    qel::bench::DirectStream stream(port, token, session(999));
    std::atomic<bool> done{false};
    std::thread drain([&] {
      try {
        while (!done) stream.read();
      } catch (...) {
      }
    });
    for (int k = 0; k < KEYSTROKES * 5; ++k) {
      const std::string key = "direct." + std::to_string(k);
      {
        std::lock_guard lock(sent_mutex);
        sent[key] = Clock::now();
      }
      stream.send_binary(key);
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    done = true;
    drain.detach();  // ends with the fake
  });
  for (auto& typist : typists) typist.join();
  direct_typist.join();
  host->wait_received(PAGES * KEYSTROKES + KEYSTROKES * 5, 10s);

  std::vector<double> bridged, straight;
  for (const auto& received : host->received()) {
    auto found = sent.find(received.bytes);
    if (found == sent.end()) continue;
    const double ms =
        std::chrono::duration<double, std::milli>(received.at - found->second).count();
    (received.bytes.starts_with("direct") ? straight : bridged).push_back(ms);
  }
  std::printf("50 bridges on flooded streams (4 KiB messages back to back), %d granted\n"
              "  keystrokes through the bridges: %zu of %d, p50 %.2f ms, p99 %.2f ms "
              "(goal under 50 ms)\n"
              "  direct client of the fake:      %zu of %d, p50 %.2f ms, p99 %.2f ms\n"
              "  load %s\n",
              granted, bridged.size(), PAGES * KEYSTROKES, percentile(bridged, 0.5),
              percentile(bridged, 0.99), straight.size(), KEYSTROKES * 5,
              percentile(straight, 0.5), percentile(straight, 0.99), load_average().c_str());

  // Killing the fake ends every bridge and frees every grant.
  const auto killed = Clock::now();
  host->stop();
  host.reset();
  for (auto& reader : readers) reader.join();
  const double ended_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  int ended = 0;
  for (const auto& page : pages) ended += page->ended;
  host = std::make_unique<FakeTerminalService>(port);
  int free_again = 0;
  for (int i = 0; i < PAGES; ++i) {
    auto page = open_page(service, i);
    for (;;) {
      auto frame = page->socket->next(10s);
      if (!frame || frame->opcode != TestWebSocket::text) break;
      if (frame->payload.find("\"control\"") == std::string::npos) continue;
      free_again += frame->payload.find("granted") != std::string::npos;
      break;
    }
  }
  std::printf("fake killed: %d of 50 bridges ended within %.0f ms; %d of 50 sessions taken "
              "again without takeover   load %s\n",
              ended, ended_ms, free_again, load_average().c_str());
  return 0;
}
