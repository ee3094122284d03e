/*
 * Recognises a mouse report at the front of terminal input and writes it again in the form the
 * session asked for. Scanning strips the offsets of each wire form, so a `MouseReport` holds the
 * plain button code and cell whatever encoding it came in. `mouse_request` derives the wanted
 * tracking and encoding from the terminal modes, and `forward` uses them to filter, clamp and
 * encode the report. The only state kept between reports is the button last pressed, so one
 * forwarder has to see a session's presses and releases in order.
 */
#include "session/mouse_reports.h"

#include <algorithm>
#include <string>
#include <utility>

#include "protocol/utf8.h"
#include "session/terminal_modes.h"

namespace qel::session {
namespace {

constexpr int kButtonBits = 3;
// The same number as the mask above, but used as a value: both button bits set means no button is
// down.
constexpr int kReleased = 3;
constexpr int kModifierBits = 4 | 8 | 16;
constexpr int kMotion = 32;
constexpr int kWheel = 64;
constexpr int kMoreButtons = 128;
// Classic reports carry each value plus 32 in one byte; the UTF-8 form in one character.
constexpr int kOffset = 32;
// The largest byte. With the offset of 32 the last column or row that fits is 223.
constexpr int kClassicMost = 255;
// The largest character UTF-8 writes in two bytes, which puts the last cell at 2015.
constexpr int kUtf8Most = 2047;
// Keeps a field below 1,000,000, so building it digit by digit cannot overflow an int. Leading
// zeros count as digits too.
constexpr int kMostDigits = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers separated by ';' from `at` up to the final byte; false when anything else comes or
// there are not exactly three. `end` gets the final byte's position; `complete` whether the
// bytes reached it.
bool three_numbers(std::string_view bytes, std::size_t at, int (&values)[3], std::size_t& end,
                   bool& complete) {
  int field = 0;
  int digits = 0;
  values[0] = values[1] = values[2] = 0;
  for (; at < bytes.size(); ++at) {
    char c = bytes[at];
    if (is_digit(c)) {
      if (++digits > kMostDigits) return false;
      values[field] = values[field] * 10 + (c - '0');
    } else if (c == ';') {
      // Refuses an empty field and a third separator; the second check also keeps `field` inside
      // the array.
      if (digits == 0 || ++field > 2) return false;
      digits = 0;
    } else {
      complete = true;
      end = at;
      // Any other byte ends the scan, and the caller judges whether it is a fitting one. "0;12;5M"
      // stops at M with field 2 and the values 0, 12 and 5.
      return field == 2 && digits > 0;
    }
  }
  // Running out of bytes is no failure: true with `complete` false tells the caller to wait for
  // more.
  complete = false;
  return true;
}

// One value of a classic report at `at`: a byte, or a two-byte UTF-8 character.
bool classic_value(std::string_view bytes, std::size_t& at, int& value, bool& complete) {
  if (at >= bytes.size()) {
    complete = false;
    return true;
  }
  auto first = static_cast<unsigned char>(bytes[at]);
  // These bytes start a two-byte UTF-8 character. C4 80 is character 256, so the value is 224; C4
  // followed by a byte that is no continuation is taken alone, as 196 - 32 = 164. As the last byte
  // so far it has to wait, since either reading is still possible.
  if (first >= 0xC2 && first <= 0xDF) {
    if (at + 1 >= bytes.size()) {
      complete = false;
      return true;
    }
    auto second = static_cast<unsigned char>(bytes[at + 1]);
    if (protocol::utf8::is_continuation(second)) {
      value = ((first & 0x1F) << 6 | (second & 0x3F)) - kOffset;
      at += 2;
      return true;
    }
  }
  value = first - kOffset;
  at += 1;
  // A byte below 32 would give a negative value, so it cannot belong to a report.
  return value >= 0;
}

ScannedMouse incomplete() { return {MouseScan::incomplete, 0, {}}; }

ScannedMouse found(const MouseReport& report, std::size_t length) {
  return {MouseScan::complete, length, report};
}

// The encodings other than SGR tell a release by the button bits alone.
bool is_classic_release(int code) { return (code & (kButtonBits | kMotion | kWheel)) == kReleased; }

bool wanted(const MouseReport& report, MouseTracking tracking) {
  bool motion = (report.code & kMotion) != 0;
  // Meaningful for motion only: code 32 is a drag with the first button, 35 a move with none,
  // which `drags` leaves out.
  bool held = (report.code & kButtonBits) != kReleased;
  switch (tracking) {
    case MouseTracking::none:
      return false;
    case MouseTracking::presses:
      return !motion && !report.release;
    case MouseTracking::clicks:
      return !motion;
    case MouseTracking::drags:
      return !motion || held;
    case MouseTracking::motion:
      return true;
  }
  return false;
}

// The caller has already checked that value plus offset fits the encoding; here a larger one would
// be cut to its low byte in the classic form.
void append_value(std::string& out, int value, MouseEncoding encoding) {
  if (encoding == MouseEncoding::utf8) {
    protocol::utf8::append(out, static_cast<std::uint32_t>(value + kOffset));
  } else {
    out.push_back(static_cast<char>(value + kOffset));
  }
}

}  // namespace

MouseRequest mouse_request(const TerminalModes& modes) {
  // Where a program turned on more than one, the richer one counts.
  constexpr std::pair<int, MouseTracking> kTracking[] = {{1003, MouseTracking::motion},
                                                         {1002, MouseTracking::drags},
                                                         {1000, MouseTracking::clicks},
                                                         {9, MouseTracking::presses}};
  constexpr std::pair<int, MouseEncoding> kEncodings[] = {
      {1006, MouseEncoding::sgr}, {1015, MouseEncoding::decimal}, {1005, MouseEncoding::utf8}};
  MouseRequest request;
  // The first mode found on wins, so the order of the table is the precedence: with 1003 and 1000
  // both on, the result is `motion`.
  for (auto [mode, tracking] : kTracking) {
    if (modes.mode_on(mode)) {
      request.tracking = tracking;
      break;
    }
  }
  // With none of these modes on, the request keeps its default, the classic encoding.
  for (auto [mode, encoding] : kEncodings) {
    if (modes.mode_on(mode)) {
      request.encoding = encoding;
      break;
    }
  }
  return request;
}

ScannedMouse scan_mouse_report(std::string_view bytes) {
  // The byte after ESC [ decides the form, so nothing can be ruled out before it is there.
  if (bytes.size() < 3) return incomplete();
  int values[3];
  bool complete = true;
  if (bytes[2] == 'M') {
    std::size_t at = 3;
    for (int& value : values) {
      // An empty result is `not_mouse` with length 0, which leaves the bytes to be read as
      // something else.
      if (!classic_value(bytes, at, value, complete)) return {};
      if (!complete) return incomplete();
    }
    return found({values[0], values[1], values[2], is_classic_release(values[0])}, at);
  }
  bool sgr = bytes[2] == '<';
  std::size_t end = 0;
  if (!three_numbers(bytes, sgr ? 3 : 2, values, end, complete)) return {};
  if (!complete) return incomplete();
  char final_byte = bytes[end];
  if (sgr) {
    if (final_byte != 'M' && final_byte != 'm') return {};
    return found({values[0], values[1], values[2], final_byte == 'm'}, end + 1);
  }
  // The decimal form adds 32 to the button code but not to the cell: 32;5;7 is code 0 at column 5,
  // row 7. A first number below 32 belongs to some other sequence.
  if (final_byte != 'M' || values[0] < kOffset) return {};
  int code = values[0] - kOffset;
  return found({code, values[1], values[2], is_classic_release(code)}, end + 1);
}

std::vector<std::uint8_t> MouseForwarder::forward(const MouseReport& report, MouseRequest request,
                                                  int columns, int rows) {
  if (!wanted(report, request.tracking)) return {};
  bool outside =
      report.column < 1 || report.row < 1 || report.column > columns || report.row > rows;
  // A release outside still ends the press the session saw; anything else there is not its.
  if (outside && !report.release) return {};
  // The inner `max` keeps the upper bound at 1 or more, as `clamp` requires, even for a size of
  // zero.
  int column = std::clamp(report.column, 1, std::max(columns, 1));
  int row = std::clamp(report.row, 1, std::max(rows, 1));

  int code = report.code;
  if (request.tracking == MouseTracking::presses) code &= ~kModifierBits;
  bool press = !report.release && (code & (kMotion | kWheel)) == 0;
  // Recorded only after the filters above, so a press the session was not sent never becomes the
  // button of a later release.
  if (press) pressed_ = code & (kButtonBits | kMoreButtons);

  std::string out;
  switch (request.encoding) {
    case MouseEncoding::sgr: {
      // The button is taken from the remembered press, whatever the report says, and the modifiers
      // stay: a release coded 19 after a press of button 2 becomes 16 | 2 = 18.
      if (report.release) code = (code & ~(kButtonBits | kMoreButtons)) | pressed_;
      out = "\x1b[<" + std::to_string(code) + ";" + std::to_string(column) + ";" +
            std::to_string(row) + (report.release ? "m" : "M");
      break;
    }
    case MouseEncoding::decimal:
      if (report.release) code = (code & ~(kButtonBits | kMoreButtons)) | kReleased;
      out = "\x1b[" + std::to_string(code + kOffset) + ";" + std::to_string(column) + ";" +
            std::to_string(row) + "M";
      break;
    case MouseEncoding::classic:
    case MouseEncoding::utf8: {
      if (report.release) code = (code & ~(kButtonBits | kMoreButtons)) | kReleased;
      int most = request.encoding == MouseEncoding::utf8 ? kUtf8Most : kClassicMost;
      // A value that does not fit drops the whole report, since a cut one would name another cell:
      // column 224 needs 256, one more than a classic byte holds.
      if (code + kOffset > most || column + kOffset > most || row + kOffset > most) return {};
      out = "\x1b[M";
      append_value(out, code, request.encoding);
      append_value(out, column, request.encoding);
      append_value(out, row, request.encoding);
      break;
    }
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace qel::session
