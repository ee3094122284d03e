// Random streams of terminal output, built from the input by the grammar of the agreement test,
// into our screen and into the terminal library's own screen layer, piece by piece; ours also
// gets every byte as a feed of its own (a split at every position). After each piece all read
// the same lines and cursor; at the end a probe that shows the modes (wrapping, insertion,
// origin, line feed with carriage return, character set) must read the same too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "terminal/screen.h"
#include "terminal/tests/support/library_screen.h"
#include "terminal/tests/support/stream_grammar.h"

namespace {

using qel::terminal::Screen;
using qel::terminal::testing_support::LibraryScreen;
using qel::terminal::testing_support::without_extra_marks;

void compare(const Screen& ours, const Screen& bytewise, const LibraryScreen& library) {
  const auto our_lines = ours.lines();
  const auto library_lines = library.lines();
  if (bytewise.lines() != our_lines || bytewise.cursor() != ours.cursor()) std::abort();
  if (our_lines.size() != library_lines.size() || ours.cursor() != library.cursor()) std::abort();
  for (std::size_t row = 0; row < our_lines.size(); ++row) {
    if (without_extra_marks(our_lines[row]) != without_extra_marks(library_lines[row])) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int columns = input.ConsumeIntegralInRange(1, 100);
  const int rows = input.ConsumeIntegralInRange(1, 30);
  Screen ours(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
  Screen bytewise(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
  LibraryScreen library(columns, rows);
  qel::terminal::testing_support::StreamGrammar grammar;
  auto pick = [&](unsigned n) { return input.ConsumeIntegralInRange<unsigned>(0, n - 1); };
  auto feed = [&](const std::string& piece) {
    ours.feed(piece);
    for (char byte : piece) bytewise.feed(std::string_view(&byte, 1));
    library.feed(piece);
  };
  for (int step = 0; step < 200 && input.remaining_bytes() > 0; ++step) {
    feed(grammar.piece(pick, columns, rows));
    compare(ours, bytewise, library);
  }
  feed("\x1b[999;999HXYq\x1b[1;1HZ\nW");
  compare(ours, bytewise, library);
  return 0;
}
