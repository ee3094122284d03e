// CPU time of the agent views' own work, without the service: every conversation page of a
// transcript from the end to the start (the page and its reply text), and the events walk from
// 0 to the end (events and reply text), each timed by the thread's CPU clock so the figure
// holds under a loaded machine. Anchor: a getline loop parsing every line with the same JSON
// library, also on the CPU clock.
//   agents_cpu_bench TRANSCRIPT [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/agents/figures.h"
#include "desktop/agents/conversation.h"
#include "desktop/agents/transcript_events.h"

using namespace qel::desktop::agent_log;
using nlohmann::json;

namespace {

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void row(const char* what, std::vector<double> ms) {
  const auto times = qel::bench::percentiles(ms);
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-30s n %5zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  sum %8.1f ms\n", what,
              times.count, times.p50, times.p99, times.max, sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agents_cpu_bench TRANSCRIPT [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::printf("load average %s\n", qel::bench::load_average().c_str());
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> pages;
    std::optional<std::uint64_t> before;
    std::size_t reply_bytes = 0;
    for (;;) {
      const double start = cpu_ms();
      auto page = conversation(fd, before);
      if (!page) return 1;
      const std::string reply = conversation_reply(*page);
      pages.push_back(cpu_ms() - start);
      reply_bytes += reply.size();
      if (!page->more) break;
      before = page->cursor;
    }
    row("conversation page + reply", pages);

    std::vector<double> reads;
    std::uint64_t next = 0;
    for (;;) {
      const double start = cpu_ms();
      auto read = read_events(fd, next);
      if (!read) return 1;
      const std::string reply = read->events.dump();
      reads.push_back(cpu_ms() - start);
      if (read->next == next) break;
      next = read->next;
    }
    row("events read + reply", reads);
  }
  const double start = cpu_ms();
  std::ifstream in(argv[1], std::ios::binary);
  std::string line;
  std::size_t parsed = 0;
  while (std::getline(in, line)) parsed += !json::parse(line, nullptr, false).is_discarded();
  std::printf("%-30s %.1f ms (%zu lines)\n", "anchor: getline + JSON parse", cpu_ms() - start,
              parsed);
  std::printf("load average %s\n", qel::bench::load_average().c_str());
  close(fd);
  return 0;
}
