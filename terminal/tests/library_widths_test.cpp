// What the terminal library prints as a narrow character of its own, as the screen learns it.
#include "terminal/library_widths.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qel::terminal {
namespace {

TEST(LibraryWidths, NarrowCharactersOnlyNotMarksWideOrBeyondThePlane) {
  struct Case {
    char32_t c;
    bool narrow;
  } cases[] = {
      {U'\u00E9', true},      {U'\u2500', true},  {U'\uFFFD', true},
      {U'\u0416', true},      {U'\u0301', false}, {U'\u4E2D', false},
      {U'\U0001F600', false}, {U'\u0090', false}, {U'\uFFFF', false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(library_prints_narrow(test.c), test.narrow)
        << std::hex << static_cast<std::uint32_t>(test.c);
  }
}

}  // namespace
}  // namespace qel::terminal
