// Screen::feed beside the terminal library's own screen layer and its state layer alone, on the
// same streams: coloured, scrolling text lines (a build log with coloured tags, paths and
// numbers), and plain printable lines. Goals: 300 MB/s coloured, 1 GB/s plain.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/screen.h"

namespace {

constexpr std::size_t kStreamBytes = 10 * 1000 * 1000;
constexpr std::size_t kReadBlock = 8192;  // what one pseudo-terminal read delivers

const std::string& coloured_log() {
  static const std::string stream = [] {
    static constexpr std::array<std::string_view, 16> kWords = {
        "compiling",  "src/session/keeper.cpp",
        "warning:",   "unused",
        "variable",   "linking",
        "test",       "passed",
        "failed",     "ms",
        "the",        "request",
        "connection", "accepted",
        "bytes",      "résumé"};
    static constexpr std::array<std::string_view, 6> kTags = {
        "\x1b[32m", "\x1b[1;33m", "\x1b[31m", "\x1b[38;5;245m", "\x1b[36m", "\x1b[1;34m"};
    std::mt19937 random(20240601);
    std::string out;
    out.reserve(kStreamBytes + 512);
    while (out.size() < kStreamBytes) {
      out += kTags[random() % kTags.size()];
      out += "[" + std::to_string(10000 + random() % 90000) + "]";
      out += "\x1b[0m ";
      const int words = 3 + static_cast<int>(random() % 14);  // some lines wrap at 80 columns
      for (int i = 0; i < words; ++i) {
        if (random() % 5 == 0) {
          out += kTags[random() % kTags.size()];
          out += kWords[random() % kWords.size()];
          out += "\x1b[0m";
        } else {
          out += kWords[random() % kWords.size()];
        }
        out += ' ';
      }
      out += "\r\n";
    }
    return out;
  }();
  return stream;
}

// Lines of printable ASCII words between 20 and 100 columns long, ended by CR LF.
const std::string& plain_text() {
  static const std::string stream = [] {
    static constexpr std::array<std::string_view, 8> kWords = {
        "the",   "connection", "accepted", "src/session/keeper.cpp:412",
        "bytes", "12345",      "ok",       "request"};
    std::mt19937 random(20240602);
    std::string out;
    out.reserve(kStreamBytes + 512);
    while (out.size() < kStreamBytes) {
      const std::size_t length = 20 + random() % 80;
      std::size_t line = 0;
      while (line < length) {
        const std::string_view word = kWords[random() % kWords.size()];
        out += word;
        out += ' ';
        line += word.size() + 1;
      }
      out += "\r\n";
    }
    return out;
  }();
  return stream;
}

const std::string& stream_for(const benchmark::State& state) {
  return state.range(0) == 0 ? coloured_log() : plain_text();
}

void report(benchmark::State& state, const std::string& stream) {
  const double bytes = static_cast<double>(stream.size()) * state.iterations();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

// Argument 0: the coloured log; 1: plain text. Second argument of ScreenFeed: the block size.
void BM_ScreenFeed(benchmark::State& state) {
  const std::string& stream = stream_for(state);
  const std::size_t block = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    qel::terminal::Screen screen;
    for (std::size_t at = 0; at < stream.size(); at += block) {
      screen.feed(std::string_view(stream).substr(at, block));
    }
    benchmark::DoNotOptimize(screen.cursor());
  }
  report(state, stream);
}
BENCHMARK(BM_ScreenFeed)
    ->Args({0, kReadBlock})
    ->Args({0, kStreamBytes})
    ->Args({1, kReadBlock})
    ->Unit(benchmark::kMillisecond);

void BM_LibraryScreenLayerFeed(benchmark::State& state) {
  const std::string& stream = stream_for(state);
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    // The library cannot take a long text run in one write (its stack use grows with it).
    for (std::size_t at = 0; at < stream.size(); at += kReadBlock) {
      vterm_input_write(vt, stream.data() + at, std::min(kReadBlock, stream.size() - at));
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    benchmark::DoNotOptimize(cursor);
    vterm_free(vt);
  }
  report(state, stream);
}
BENCHMARK(BM_LibraryScreenLayerFeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The library's parser and state layer alone, with callbacks that keep nothing: the floor
// under any grid built on them.
void BM_LibraryStateLayerOnly(benchmark::State& state) {
  const std::string& stream = stream_for(state);
  static constexpr VTermStateCallbacks kIgnore = {
      .putglyph = [](VTermGlyphInfo*, VTermPos, void*) { return 1; },
      .movecursor = nullptr,
      .scrollrect = [](VTermRect, int, int, void*) { return 1; },
      .moverect = nullptr,
      .erase = [](VTermRect, int, void*) { return 1; },
      .initpen = nullptr,
      .setpenattr = nullptr,
      .settermprop = nullptr,
      .bell = nullptr,
      .resize = nullptr,
      .setlineinfo = nullptr,
  };
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermState* vterm_state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(vterm_state, &kIgnore, nullptr);
    vterm_state_reset(vterm_state, 1);
    for (std::size_t at = 0; at < stream.size(); at += kReadBlock) {
      vterm_input_write(vt, stream.data() + at, std::min(kReadBlock, stream.size() - at));
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_state, &cursor);
    benchmark::DoNotOptimize(cursor);
    vterm_free(vt);
  }
  report(state, stream);
}
BENCHMARK(BM_LibraryStateLayerOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the best rate of each benchmark over its repetitions: on a shared machine the least
// disturbed run is the nearest to what the code can do.
class BestRates : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto counter = run.counters.find("MB/s");
      if (counter == run.counters.end()) continue;
      double& best = best_[run.run_name.str()];
      best = std::max(best, static_cast<double>(counter->second.value));
    }
  }
  double best(const std::string& name) const {
    auto found = best_.find(name);
    return found == best_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

// Runs every benchmark three times (unless told otherwise) and prints one table: our screen
// beside the library's state layer alone and its screen layer, with the goal and the load.
int main(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  bool told = false;
  for (int i = 1; i < argc; ++i) told |= std::string_view(argv[i]).starts_with("--benchmark_rep");
  if (!told) arguments.push_back(repetitions.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  double before[3] = {};
  (void)::getloadavg(before, 3);
  BestRates rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  double after[3] = {};
  (void)::getloadavg(after, 3);

  std::printf("\n%-22s %14s %14s %14s %10s\n", "stream (best MB/s)", "Screen::feed",
              "library state", "library screen", "goal");
  struct Row {
    const char* name;
    const char* ours;
    const char* state;
    const char* screen;
    double goal;
  } rows[] = {
      {"coloured log, 8 KiB", "BM_ScreenFeed/0/8192", "BM_LibraryStateLayerOnly/0",
       "BM_LibraryScreenLayerFeed/0", 300},
      {"plain text, 8 KiB", "BM_ScreenFeed/1/8192", "BM_LibraryStateLayerOnly/1",
       "BM_LibraryScreenLayerFeed/1", 1000},
  };
  for (const Row& row : rows) {
    const double ours = rates.best(row.ours);
    std::printf("%-22s %14.0f %14.0f %14.0f %9.0f%s\n", row.name, ours, rates.best(row.state),
                rates.best(row.screen), row.goal, ours >= row.goal ? "" : "  (short)");
  }
  std::printf("load average %.2f %.2f %.2f before, %.2f %.2f %.2f after (CPU time rates)\n",
              before[0], before[1], before[2], after[0], after[1], after[2]);
  benchmark::Shutdown();
  return 0;
}
