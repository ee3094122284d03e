// The saved main-window frame: its numbers, the monitors it must touch and the late checks.
#include <gtest/gtest.h>

#include "app/logic/frame.h"
#include "app/logic/panel.h"

namespace qel::app {
namespace {

// A word that is not wholly a finite decimal number is skipped instead of ending the parse: "10 x
// 20  900 inf 700" passes over x and inf, and 0x10 is not read as 0. Fewer than four numbers give
// no frame.
TEST(AppSavedFrame, KeepsTheFirstFourDecimalNumbers) {
  struct Case {
    std::string text;
    std::optional<Rect> frame;
  } cases[] = {
      {"10 20 900 700 0 0 1920 1080", Rect{10, 20, 900, 700}},
      {"10 x 20  900 inf 700", Rect{10, 20, 900, 700}},
      {"nan 1 2 3 4", Rect{1, 2, 3, 4}},
      {"0x10 1 2 3 4", Rect{1, 2, 3, 4}},
      {"1e2 -5.5 +3 .5", Rect{100, -5.5, 3, 0.5}},
      {"1 2 3", std::nullopt},
      {"", std::nullopt},
      {"1 2 3 1e", std::nullopt},
      {"1 2 3 1e999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved_frame(c.text), c.frame) << c.text;
}

TEST(AppSavedFrame, CountsOnlyOnAConnectedMonitor) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(usable_saved_frame("3000 100 800 600", monitors), (Rect{3000, 100, 800, 600}));
  // The right edge is at -799 + 800 = 1 and the bottom at 1, so a single unit overlaps the first
  // monitor. At -800 the edges merely touch, which does not count; nor does 3200, where the second
  // monitor ends (1920 + 1280).
  EXPECT_EQ(usable_saved_frame("-799 -599 800 600", monitors), (Rect{-799, -599, 800, 600}));  // a sliver
  EXPECT_FALSE(usable_saved_frame("-800 0 800 600", monitors));
  EXPECT_FALSE(usable_saved_frame("3200 0 800 600", monitors));
  EXPECT_FALSE(usable_saved_frame("10 10 900 700", {}));
  const Rect frame{12.5, 40, 1220, 800};
  // The saved text may carry more than the frame, since parsing takes just the first four numbers;
  // fractions survive the trip.
  EXPECT_EQ(parse_saved_frame(format_saved_frame(frame, monitors[0])), frame);
}

TEST(AppSavedFrame, LateChecksPutBackOnlyAMovedWindowOfTheSavedSize) {
  const Rect saved{100, 100, 900, 700};
  EXPECT_FALSE(frame_needs_restoring(saved, saved));
  EXPECT_TRUE(frame_needs_restoring({120, 140, 900, 700}, saved));
  // One unit wider is a different size, so the window is left where it is.
  EXPECT_FALSE(frame_needs_restoring({120, 140, 901, 700}, saved));
}

TEST(AppPanel, PageAndPlace) {
  const std::string cap(64, 'b');
  struct Case {
    std::string home;
    std::optional<std::string> url;
  } cases[] = {
      {"http://127.0.0.1:4317/#" + cap, "http://127.0.0.1:4317/bridge.html#" + cap},
      {"http://127.0.0.1:4317/x/y?q=1#" + cap, "http://127.0.0.1:4317/bridge.html#" + cap},
      {"http://127.0.0.1:4317?q", "http://127.0.0.1:4317/bridge.html"},
      {"http://127.0.0.1:4317/#", "http://127.0.0.1:4317/bridge.html#"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_url(c.home), c.url) << c.home;
  // Top-right on the main window's right edge, bottom 560 below its top.
  EXPECT_EQ(default_panel_frame({100, 50, 1222, 825}, 392, 585), (Rect{932, 25, 392, 585}));
}

}  // namespace
}  // namespace qel::app
