// Appending pseudo-terminal blocks (8 KiB, the reader's block size) to a history of the
// keeper's size (1 MiB at 80 x 24), so the ring wraps every 128 blocks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/history.h"

namespace {

void BM_HistoryAppend8KiB(benchmark::State& state) {
  auto history = qel::core::History::with_geometry(1'048'576, 80, 24);
  std::vector<std::uint8_t> block(8'192);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<std::uint8_t>(' ' + i % 95);
  }
  for (auto _ : state) {
    history.append(block);
    benchmark::DoNotOptimize(history.end());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_HistoryAppend8KiB);

// The same with a size change after every block, so each append also prunes marks.
void BM_HistoryAppend8KiBWithResizes(benchmark::State& state) {
  auto history = qel::core::History::with_geometry(1'048'576, 80, 24);
  std::vector<std::uint8_t> block(8'192, 'x');
  std::uint16_t cols = 80;
  for (auto _ : state) {
    history.append(block);
    history.resize(cols = static_cast<std::uint16_t>(cols % 240 + 1), 24);
    benchmark::DoNotOptimize(history.end());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_HistoryAppend8KiBWithResizes);

}  // namespace

BENCHMARK_MAIN();
