#pragma once
// Mouse reports of an attached terminal. The session's request for mouse reports reaches the
// person's terminal with its output; the reports that terminal sends back are read here in any
// of the encodings terminals use, and go to the session only when it asked for them, in the
// encoding it asked for, within its size. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::session {

class TerminalModes;

// One report as the terminal sent it: the button code of the X11 protocol (the low two bits a
// button or 3 for "released", 4 Shift, 8 Alt, 16 Control, 32 motion, 64 the wheel, 128 more
// buttons), and the cell, counted from 1 at the top left.
struct MouseReport {
  int code = 0;
  int column = 1;
  int row = 1;
  bool release = false;  // the report says which button went up (only the SGR encoding does)
  bool operator==(const MouseReport&) const = default;
};

enum class MouseTracking { none, presses, clicks, drags, motion };
enum class MouseEncoding { classic, utf8, sgr, decimal };

struct MouseRequest {
  MouseTracking tracking = MouseTracking::none;
  MouseEncoding encoding = MouseEncoding::classic;
};

// What the session's output asked for so far.
MouseRequest mouse_request(const TerminalModes& modes);

enum class MouseScan { complete, incomplete, not_mouse };

struct ScannedMouse {
  MouseScan scan = MouseScan::not_mouse;
  std::size_t length = 0;  // of the whole report, ESC included
  MouseReport report;
};

// A report at the start of `bytes`, which begin with ESC [: SGR (ESC [ < b ; x ; y M or m),
// decimal (ESC [ b ; x ; y M) or classic (ESC [ M and three bytes, each also read as a UTF-8
// character when it is one). `incomplete` when the bytes end inside what may be a report.
ScannedMouse scan_mouse_report(std::string_view bytes);

// Turns reports into what the session asked for. It keeps the button last pressed, which a
// release in the SGR encoding names and the other encodings do not.
class MouseForwarder {
 public:
  // The bytes to send for the report; nothing when the session did not ask for such reports,
  // for a press or motion outside its `columns` by `rows`, or for a cell its encoding cannot
  // carry.
  std::vector<std::uint8_t> forward(const MouseReport& report, MouseRequest request, int columns,
                                    int rows);

 private:
  int pressed_ = 0;
};

}  // namespace qel::session
