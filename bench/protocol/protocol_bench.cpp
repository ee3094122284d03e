// Encoding and decoding the two largest messages the protocol carries: an input of 16,384
// bytes, and the largest frame response whose JSON fits in one frame. Byte lists are written
// as arrays of numbers, so the JSON text is several times the payload; figures are bytes of
// JSON text per second. nlohmann's DOM parses and dumps the same texts for comparison.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "protocol/codec.h"

namespace qel::protocol {
namespace {

// The fixed seed gives the same bytes on every call, and a shorter result is the beginning of a
// longer one. Written in decimal, a byte takes about 2.57 digits on average, plus a comma.
Bytes random_bytes(std::size_t size) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
  return data;
}

Request maximal_input() {
  return Request{PROTOCOL_VERSION, op::Input{7, 1234, random_bytes(INPUT_LIMIT)}};
}

// The second number is the first plus the data size, so the two stay in step with the data
// whatever size is asked for.
response::Frame frame_with(std::size_t size) {
  return response::Frame{1'000'000,
                         1'000'000 + size,
                         false,
                         random_bytes(size),
                         false,
                         240,
                         100,
                         3,
                         "0123456789abcdef0123456789abcdef"};
}

// The frame response with the most data whose JSON text still fits in FRAME_LIMIT.
Response largest_frame() {
  std::size_t low = 0;
  // A safe upper bound: every byte takes at least a digit and a separator, so data of this length
  // cannot fit.
  std::size_t high = FRAME_LIMIT;
  while (low < high) {
    // Rounds up so that the search always advances. With low 4 and high 5, rounding down would
    // give 4 again and low = mid would loop forever. The search works because a longer prefix of
    // the same bytes never encodes shorter.
    const std::size_t mid = (low + high + 1) / 2;
    if (encode(Response{frame_with(mid)}).size() <= FRAME_LIMIT) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return frame_with(low);
}

// Built once, on the first call, and shared by the benchmarks that use it. They call it before
// their timed loops.
const Request& input_message() {
  static const Request message = maximal_input();
  return message;
}
// The first call runs the whole size search, so it must stay outside any timed loop.
const Response& frame_message() {
  static const Response message = largest_frame();
  return message;
}

std::size_t data_size(const Request& request) {
  return std::get<op::Input>(request.operation).data.size();
}
std::size_t data_size(const Response& response) {
  return std::get<response::Frame>(response).data.size();
}

// Call it after the loop, when the iteration count is final. The rate is based on the JSON text,
// and the payload size is reported only as a counter.
template <class Message>
void report(benchmark::State& state, const std::string& text, const Message& message) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
  state.counters["data_bytes"] = static_cast<double>(data_size(message));
}

void EncodeInput(benchmark::State& state) {
  const Request& message = input_message();
  for (auto _ : state) benchmark::DoNotOptimize(encode(message));
  // Encodes once more, untimed, just to learn the text's length.
  report(state, encode(message), message);
}

void DecodeInput(benchmark::State& state) {
  const std::string text = encode(input_message());
  for (auto _ : state) {
    auto decoded = decode_request(text);
    // A failed decode marks the benchmark as an error, so no speed is reported for text that was
    // rejected.
    if (!decoded) state.SkipWithError(decoded.message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  report(state, text, input_message());
}

void EncodeFrame(benchmark::State& state) {
  const Response& message = frame_message();
  for (auto _ : state) benchmark::DoNotOptimize(encode(message));
  report(state, encode(message), message);
}

void DecodeFrame(benchmark::State& state) {
  const std::string text = encode(frame_message());
  for (auto _ : state) {
    auto decoded = decode_response(text);
    if (!decoded) state.SkipWithError(decoded.message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  report(state, text, frame_message());
}

// Parsing happens once before the loop, so only dump() is timed. The rate uses the size of the
// text passed in, not of the dumped one.
void NlohmannDump(benchmark::State& state, const std::string& text) {
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NlohmannParse(benchmark::State& state, const std::string& text) {
  // Each pass also destroys the document it built, so the figure includes freeing the tree.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(EncodeInput);
BENCHMARK(DecodeInput);
BENCHMARK(EncodeFrame);
BENCHMARK(DecodeFrame);
// The text is encoded before the called function enters its timed loop, so that work is not
// counted.
BENCHMARK_CAPTURE(NlohmannDump, Input, encode(input_message()));
BENCHMARK_CAPTURE(NlohmannParse, Input, encode(input_message()));
BENCHMARK_CAPTURE(NlohmannDump, Frame, encode(frame_message()));
BENCHMARK_CAPTURE(NlohmannParse, Frame, encode(frame_message()));

}  // namespace
}  // namespace qel::protocol

BENCHMARK_MAIN();
