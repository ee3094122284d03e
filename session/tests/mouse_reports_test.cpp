// Mouse reports from the person's terminal, as the session asked for them: in its encoding
// whatever the terminal's, only the kinds it asked for, within its size.
#include "session/mouse_reports.h"

#include <gtest/gtest.h>

#include "session/keys.h"
#include "session/terminal_modes.h"

namespace qel::session {
namespace {

// What the session receives for the raw reports, after its output `asked` for the mouse.
std::string forwarded(const std::string& asked, const std::string& raw, int columns = 240,
                      int rows = 100) {
  TerminalModes modes;
  modes.follow(asked);
  KeyDecoder decoder;
  decoder.feed(raw);
  MouseForwarder forwarder;
  std::string sent;
  while (auto event = decoder.next(true)) {
    auto* report = std::get_if<MouseReport>(&*event);
    if (report == nullptr) {
      ADD_FAILURE() << "not a mouse report in " << raw;
      continue;
    }
    auto bytes = forwarder.forward(*report, mouse_request(modes), columns, rows);
    sent.append(bytes.begin(), bytes.end());
  }
  return sent;
}

std::string classic(int code, int column, int row) {
  return std::string("\x1b[M") + static_cast<char>(code + 32) + static_cast<char>(column + 32) +
         static_cast<char>(row + 32);
}

constexpr const char* kSgrClicks = "\x1b[?1000h\x1b[?1006h";
constexpr const char* kSgrDrags = "\x1b[?1002h\x1b[?1006h";
constexpr const char* kClassicClicks = "\x1b[?1000h";

TEST(MouseReports, ReachTheSessionInTheEncodingItAskedFor) {
  struct Case {
    const char* name;
    std::string asked;
    std::string raw;
    std::string sent;
  };
  std::vector<Case> cases = {
      {"sgr as it came", kSgrClicks, "\x1b[<0;3;4M\x1b[<0;3;4m", "\x1b[<0;3;4M\x1b[<0;3;4m"},
      // A classic release does not say which button went up; the SGR one names it.
      {"classic into sgr", kSgrClicks, classic(2, 3, 4) + classic(3, 3, 4),
       "\x1b[<2;3;4M\x1b[<2;3;4m"},
      {"sgr into classic", kClassicClicks, "\x1b[<1;3;4M\x1b[<1;3;4m",
       classic(1, 3, 4) + classic(3, 3, 4)},
      {"wheel into classic", kClassicClicks, "\x1b[<65;5;6M", classic(65, 5, 6)},
      {"decimal into sgr", kSgrClicks, "\x1b[32;3;4M\x1b[35;3;4M", "\x1b[<0;3;4M\x1b[<0;3;4m"},
      {"sgr into decimal", "\x1b[?1000h\x1b[?1015h", "\x1b[<16;3;4M", "\x1b[48;3;4M"},
      // Beyond the classic encoding's reach: the UTF-8 form carries it, the classic one cannot.
      {"utf8 wide", "\x1b[?1000h\x1b[?1005h", "\x1b[<0;230;4M", "\x1b[M \xc4\x86$"},
      {"utf8 into sgr", kSgrClicks, "\x1b[M \xc4\x86$", "\x1b[<0;230;4M"},
      {"classic wide", kClassicClicks, "\x1b[<0;230;4M", ""},
      // Only what the session asked for: no request, no motion without drags, drags only with
      // a button held, presses alone (without modifiers) for the oldest request.
      {"not asked", "", "\x1b[<0;3;4M\x1b[<64;3;4M", ""},
      {"asked then turned off", "\x1b[?1000h\x1b[?1006h\x1b[?1000l", "\x1b[<0;3;4M", ""},
      {"motion without drags", kSgrClicks, "\x1b[<32;3;4M\x1b[<35;3;4M", ""},
      {"drags", kSgrDrags, "\x1b[<32;3;4M\x1b[<35;3;4M", "\x1b[<32;3;4M"},
      {"all motion", "\x1b[?1003h\x1b[?1006h", "\x1b[<35;3;4M", "\x1b[<35;3;4M"},
      {"presses", "\x1b[?9h", "\x1b[<16;3;4M\x1b[<16;3;4m", classic(0, 3, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded(c.asked, c.raw), c.sent) << c.name;
}

TEST(MouseReports, OutsideTheSessionOnlyAReleaseGoesAtItsEdge) {
  // A window of 250 columns around a session of 240.
  EXPECT_EQ(forwarded(kSgrDrags, "\x1b[<0;245;4M\x1b[<32;246;4M", 240, 100), "");
  EXPECT_EQ(forwarded(kSgrDrags, "\x1b[<0;200;4M\x1b[<0;245;104m", 240, 100),
            "\x1b[<0;200;4M\x1b[<0;240;100m");
}

TEST(MouseReports, AReportSplitAcrossReadsWaitsForItsRest) {
  KeyDecoder decoder;
  decoder.feed("\x1b[M ");
  EXPECT_FALSE(decoder.next(false));
  decoder.feed("#$\x1b[<0;1");
  auto first = decoder.next(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<MouseReport>(*first), (MouseReport{0, 3, 4, false}));
  EXPECT_FALSE(decoder.next(false));
  decoder.feed("0;20m");
  auto second = decoder.next(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<MouseReport>(*second), (MouseReport{0, 10, 20, true}));
  EXPECT_FALSE(decoder.has_pending());
}

}  // namespace
}  // namespace qel::session
