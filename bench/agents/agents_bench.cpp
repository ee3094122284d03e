// Figures of the agent views over a 100 MB transcript of 1,000,000 lines (and a variant that
// also holds 3 MiB lines), through the real service:
//  1. a first events view with tail=1048576;
//  2. following `next` from 0 to the end;
//  3. a caught-up poll;
//  4. conversation pages from the end to the start;
// each request with its latency and the bytes the service read (`rchar` of /proc/<pid>/io
// before and after). Anchors in the same run: `wc -l` over the file, and a getline loop that
// parses every line with the same JSON library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench/agents/figures.h"
#include "desktop/agents/tests/support/transcript_writer.h"
#include "desktop/tests/support/service_process.h"

using namespace qel::desktop::testing;
using namespace qel::desktop::agent_log::testing;
using nlohmann::json;
using qel::bench::Clock;
using qel::bench::load_average;
using qel::bench::millis;
namespace fs = std::filesystem;

namespace {

const std::string SESSION = "0123456789abcdef0123456789abcdef";

std::uint64_t rchar(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

struct Sample {
  double ms;
  std::uint64_t bytes;
};

struct Summary {
  double p50, p99, max_ms;
  std::uint64_t median_bytes, max_bytes;
  std::size_t count;
};

Summary summarize(std::vector<Sample> samples) {
  std::vector<double> ms;
  std::vector<std::uint64_t> bytes;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    bytes.push_back(s.bytes);
  }
  std::sort(bytes.begin(), bytes.end());
  const qel::bench::Times times = qel::bench::percentiles(ms);
  return {times.p50, times.p99, times.max, bytes[bytes.size() / 2], bytes.back(), samples.size()};
}

void row(const char* what, const Summary& s, const char* goal) {
  std::printf("%-34s n %6zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  read median %7.1f KiB"
              " max %7.1f KiB  %s\n",
              what, s.count, s.p50, s.p99, s.max_ms, s.median_bytes / 1024.0, s.max_bytes / 1024.0,
              goal);
}

// One transcript line (newline included) in a cycle of ten: a typed input, seven answers, a tool
// call and its outcome. Text lines are padded to `size` bytes; the tool lines keep their size.
std::string transcript_line(std::size_t index, std::size_t size) {
  const std::string uuid = std::to_string(index);
  auto padded = [&](auto make) {
    std::string text = make("x");
    if (text.size() < size) text = make(std::string(size - text.size() + 1, 'x'));
    return text;
  };
  switch (index % 10) {
    case 0:
      return padded([&](const std::string& pad) { return user_text(pad, uuid); });
    case 8:
      return assistant_items(json::array({tool_use("t" + uuid, "Bash", {{"command", "ls"}})}),
                             uuid);
    case 9:
      return user_items(json::array({tool_result("t" + std::to_string(index - 1))}), uuid);
    default:
      return padded([&](const std::string& pad) {
        return assistant_items(json::array({text_item(pad)}), uuid);
      });
  }
}

// 1,000,000 lines; `big_lines` lines of 3 MiB spread through it. The lines keep the shapes
// agents write, so they average about 150 bytes (151 MB in all), not 100.
void write_transcript(const fs::path& path, int big_lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int lines = 1'000'000;
  for (int i = 0; i < lines; ++i) {
    out << transcript_line(i, 92);
    if (big_lines > 0 && i % (lines / big_lines) == lines / big_lines / 2) {
      out << transcript_line(10 * i + 1, 3 * 1024 * 1024);
    }
  }
}

class Client {
 public:
  explicit Client(const ServiceProcess& service) : service_(service), connection_(service.port()) {}
  json get(const std::string& target, Sample& sample) {
    const std::uint64_t before = rchar(service_.pid());
    const auto start = Clock::now();
    connection_.send(request_text(service_, "GET", target));
    Reply reply = connection_.read_reply(std::chrono::seconds(60));
    sample.ms = millis(Clock::now() - start);
    sample.bytes = rchar(service_.pid()) - before;
    if (reply.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), reply.status, reply.body.c_str());
      std::exit(1);
    }
    return json::parse(reply.body);
  }

 private:
  const ServiceProcess& service_;
  Connection connection_;
};

void anchors(const fs::path& path, double& wc_ms, double& parse_ms) {
  auto start = Clock::now();
  std::string command = "wc -l < '" + path.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) std::exit(1);
  wc_ms = millis(Clock::now() - start);
  start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t parsed = 0;
  while (std::getline(in, line)) {
    if (!json::parse(line, nullptr, false).is_discarded()) ++parsed;
  }
  parse_ms = millis(Clock::now() - start);
  if (parsed == 0) std::exit(1);
}

void measure(const char* title, const fs::path& transcript, const ServiceProcess& service) {
  const std::uint64_t size = fs::file_size(transcript);
  std::printf("\n== %s: %.1f MB, load average %s\n", title, size / 1e6, load_average().c_str());
  double wc_ms = 0, parse_ms = 0;
  anchors(transcript, wc_ms, parse_ms);
  std::printf("%-34s %10.1f ms\n", "anchor: wc -l", wc_ms);
  std::printf("%-34s %10.1f ms\n", "anchor: getline + JSON parse", parse_ms);

  Client client(service);
  const std::string events = "/api/sessions/" + SESSION + "/events";
  std::vector<Sample> first;
  for (int i = 0; i < 20; ++i) {
    Sample s{};
    client.get(events + "?tail=1048576", s);
    first.push_back(s);
  }
  row("1. first view tail=1048576", summarize(first), "goal: read <= 8 MiB + line + 64 KiB");

  std::vector<Sample> follow;
  std::uint64_t next = 0;
  std::size_t total_events = 0;
  const auto walk_start = Clock::now();
  for (;;) {
    Sample s{};
    json reply = client.get(events + "?after=" + std::to_string(next), s);
    follow.push_back(s);
    total_events += reply["events"].size();
    std::uint64_t now = reply["next"];
    if (now == next) break;
    next = now;
  }
  const double walk_ms = millis(Clock::now() - walk_start);
  row("2. follow next from 0 to the end", summarize(follow), "goal: read <= 8 MiB + line + 64 KiB");
  std::printf("%-34s %10.1f ms for %zu events, %.2fx the parsing reader (goal <= 1.5x)\n",
              "   whole walk", walk_ms, total_events, walk_ms / parse_ms);

  std::vector<Sample> caught_up;
  for (int i = 0; i < 500; ++i) {
    Sample s{};
    client.get(events + "?after=" + std::to_string(next), s);
    caught_up.push_back(s);
  }
  row("3. caught-up poll", summarize(caught_up), "goal: p99 < 5 ms");

  std::vector<Sample> pages;
  const std::string conversation = "/api/sessions/" + SESSION + "/conversation";
  std::string target = conversation;
  for (;;) {
    Sample s{};
    json reply = client.get(target, s);
    pages.push_back(s);
    if (!reply["hasMore"].get<bool>()) break;
    target = conversation + "?before=" + reply["before"].dump();
  }
  row("4. conversation pages end to start", summarize(pages),
      "goal: p99 < 50 ms, read <= 2 MiB + 64 KiB");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 && argv[1][0] ? fs::path(argv[1]) : fs::path();
  std::unique_ptr<PrivateDir> scratch;
  if (work.empty()) {
    scratch = std::make_unique<PrivateDir>();
    work = scratch->path();
  }
  ServiceFiles files;
  const fs::path plain = work / "plain.jsonl", big = work / "big-lines.jsonl";
  write_transcript(plain, 0);
  write_transcript(big, 10);
  auto bind = [&](const fs::path& transcript) {
    write_file(
        files.state_dir / "agents.json",
        json({{"schema", "qel.agents.v1"},
              {"sessions", {{SESSION, {{"kind", "claude-jsonl"}, {"path", transcript.string()}}}}}})
            .dump());
  };
  // A resource monitor that says nothing: its lines would count in the service's `rchar`.
  write_script(work / "quiet-monitor", "#!/bin/sh\nexec sleep 100000\n");
  auto options = files.base_options();
  options.insert(options.end(), {"--resource-binary", (work / "quiet-monitor").string()});
  ServiceProcess service(options);
  if (!service.wait_ready()) {
    std::fprintf(stderr, "service did not start: %s\n", service.err().c_str());
    return 1;
  }
  bind(plain);
  measure("1,000,000 lines", plain, service);
  bind(big);
  measure("1,000,000 lines and 10 lines of 3 MiB", big, service);
  return 0;
}
