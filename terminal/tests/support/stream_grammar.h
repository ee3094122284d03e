#pragma once
// Random pieces of terminal output for comparing our screen with the terminal library's screen
// layer: text (narrow, with accents and combining marks), controls, cursor moves, erasing,
// colours, protection, insertion and deletion, scrolling and its margins, modes, tab stops,
// character sets and shifts, saved cursors, resets, strings, the alternate screen. Numbers
// include 0, missing ones and ones past what a screen or an int holds. Left out, where the
// reference differs on purpose: double-width characters and lines, C1 controls, invalid UTF-8,
// controls inside strings, SOS, PM and APC strings (our screen drops them), and repetition (the
// library repeats forever after a character of no width, which marks that join nothing make).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::terminal::testing_support {

class StreamGrammar {
 public:
  // pick(n) gives a number below n (n > 0).
  template <typename Pick>
  std::string piece(Pick&& pick, int columns, int rows) {
    auto number = [&](int most) -> std::string {
      switch (pick(12)) {
        case 0:
          return "";
        case 1:
          return "0";
        case 2:
          return std::to_string(2147483647);
        case 3:
          return std::to_string(2147483646);
        case 4:
          return "99999999999999999999";
        default:
          return std::to_string(1 + pick(static_cast<unsigned>(most)));
      }
    };
    const int most = std::max(columns, rows) + 2;
    static const std::vector<std::string> kText = {"abc",
                                                   "hello world",
                                                   "x",
                                                   "  ",
                                                   "q~",
                                                   "\xC3\xA9t\xC3\xA9",
                                                   "e\xCC\x81\xCC\x82",
                                                   "0123456789012345678901234567890123",
                                                   // box drawing, soft hyphen, replacement
                                                   "\xE2\x94\x80\xE2\x94\x82",
                                                   "\xC2\xAD\xEF\xBF\xBD"};
    static const char* const kSimpleFinals = "ABCDEFGHfa`dejkJKXLM@PSTIZg";
    switch (pick(40)) {
      case 0:
        return "\r\n";
      case 1:
        return std::string(1, "\n\r\b\t\x0b\x0c\x0e\x0f\x07"[pick(9)]);
      case 2:
      case 3:
      case 4: {
        std::string final(1, kSimpleFinals[pick(27)]);
        std::string sequence = "\x1b[" + number(most);
        if (pick(4) == 0) sequence += (pick(2) ? ";" : ":") + number(most);
        return sequence + final;
      }
      case 5:
        return "\x1b[" + number(rows) + ";" + number(columns) + "H";
      case 6:
        return "\x1b[?" + std::to_string(pick(3)) + "JK"[pick(2)];
      case 7:
        return std::string("\x1b[") + "012"[pick(3)] + "\"q";
      case 8:
        return "\x1b[" + number(rows) + ";" + number(rows) + "r";
      case 9:
        return "\x1b[" + number(columns) + ";" + number(columns) + "s";
      case 10: {
        static const char* const kModes[] = {"4",     "20",    "?6",    "?7", "?69",
                                             "?1049", "?1047", "?1048", "?25"};
        return "\x1b[" + std::string(kModes[pick(9)]) + "hl"[pick(2)];
      }
      case 11:
        return std::string("\x1b") + "78DEMHcno"[pick(9)];
      case 12:
        return std::string("\x1b") + "()*+"[pick(4)] + "0AB"[pick(3)];
      case 13:
        return "\x1b#8";
      case 14:
        return "\x1b[" + number(300) + ";3" + std::to_string(pick(8)) + "m";
      case 15:
        return pick(2) ? "\x1b]0;title\x07" : "\x1bP$qm\x1b\\";
      case 16:
        return "\x1b[" + std::to_string(pick(6)) + "g";
      default:
        return kText[pick(static_cast<unsigned>(kText.size()))];
    }
  }
};

}  // namespace qel::terminal::testing_support
