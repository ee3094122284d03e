#include "terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "terminal/grid.h"
#include "terminal/sequence_scanner.h"
#include "terminal/text.h"

namespace qel::terminal {
namespace {

// The library's text path keeps a few words of stack per byte of one write, so a long run of
// text in a single write overflows the stack; bytes reach it in blocks of this size.
constexpr std::size_t kWriteBlock = 16 * 1024;

// CAN ends whatever sequence the parser has open, as the ESC of a dropped sequence would have.
constexpr std::string_view kCancel = "\x18";

int to_dimension(std::uint16_t value) { return std::max<int>(value, 1); }

Rect to_rect(VTermRect rect) {
  return {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
}

// First row and first column of the scrolling margins, counted from 0.
struct MarginStarts {
  int top = 0;
  int left = 0;
};

// Reads the answers to status-string requests for the top/bottom ("r") and left/right ("s")
// margins: "$r" followed by "first;last" and the final byte.
MarginStarts parse_margin_answers(std::string_view answers) {
  MarginStarts starts;
  for (std::size_t at = answers.find("$r"); at != std::string_view::npos;
       at = answers.find("$r", at + 2)) {
    const char* end = answers.data() + answers.size();
    int first = 0;
    int last = 0;
    auto parsed = std::from_chars(answers.data() + at + 2, end, first);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ';') continue;
    parsed = std::from_chars(parsed.ptr + 1, end, last);
    if (parsed.ec != std::errc() || parsed.ptr == end) continue;
    if (*parsed.ptr == 'r') starts.top = first - 1;
    if (*parsed.ptr == 's') starts.left = first - 1;
  }
  return starts;
}

}  // namespace

struct Screen::Engine {
  Engine(int columns, int rows) : primary(columns, rows), alternate(columns, rows) {
    vt = vterm_new(rows, columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &on_output, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Engine() { vterm_free(vt); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t block = std::min(bytes.size(), kWriteBlock);
      vterm_input_write(vt, bytes.data(), block);
      bytes.remove_prefix(block);
    }
  }

  void feed(std::string_view bytes) {
    std::string joined;
    if (!held.empty()) {
      joined.swap(held);
      joined.append(bytes);
      bytes = joined;
    }
    // A C1 control that the library takes as text moves its cursor left, to column -1 from the
    // first column, where a tab stop set next is written before the library's own array.
    std::string filtered;
    if (contains_c1_control(bytes)) {
      filtered = without_c1_controls(bytes);
      bytes = filtered;
    }
    const std::size_t keep = scanner.scan(bytes);
    const std::string_view ready = bytes.substr(0, bytes.size() - keep);
    std::size_t written = 0;
    for (const SequenceScanner::Sequence& sequence : scanner.found()) {
      write(ready.substr(written, sequence.begin - written));
      const std::string_view bytes_of_sequence =
          ready.substr(sequence.begin, sequence.end - sequence.begin);
      switch (sequence.kind) {
        case SequenceScanner::Sequence::Kind::kRepeat:
          // The library repeats the last character by stepping its width until the count is
          // reached, and never gets there when that width is not positive: nothing printed
          // yet, or a character of no width. With nothing sensible to repeat, the request is
          // dropped, as terminals do.
          write(last_glyph_width >= 1 ? bytes_of_sequence : kCancel);
          break;
        case SequenceScanner::Sequence::Kind::kAlignmentTest: {
          // The alignment test prints without changing the character the library repeats.
          const int width = last_glyph_width;
          write(bytes_of_sequence);
          last_glyph_width = width;
          break;
        }
        case SequenceScanner::Sequence::Kind::kStyle:
          // Colours and attributes change nothing the screen keeps; the library need not
          // parse them.
          break;
        case SequenceScanner::Sequence::Kind::kString:
          // Titles, clipboard requests, status strings: nothing the screen shows.
          break;
        case SequenceScanner::Sequence::Kind::kTooManyParameters:
          // The library would store the parameter past its array.
          write(kCancel);
          break;
      }
      written = sequence.end;
    }
    write(ready.substr(written));
    held.assign(bytes.substr(bytes.size() - keep));
  }

  // The library adapts the cursor to a smaller screen but not all of its state; what it
  // leaves behind is put right here with sequences of its own, so the parser must sit between
  // sequences, which the held-back unfinished ends make sure of.
  void resize(int columns, int rows) {
    int old_rows = 0;
    int old_columns = 0;
    vterm_get_size(vt, &old_rows, &old_columns);
    const bool shrinking = rows < old_rows || columns < old_columns;
    MarginStarts margins;
    if (shrinking) {
      capturing = true;
      write("\x1bP$qr\x1b\\\x1bP$qs\x1b\\");
      capturing = false;
      margins = parse_margin_answers(answers);
      answers.clear();
    }
    vterm_set_size(vt, rows, columns);
    if (!shrinking) return;
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    if (margins.top >= rows || margins.left >= columns) {
      // Only the far end of the scrolling margins is clamped; margins that start beyond the new
      // size leave an inverted region, which the next line feed scrolls with a negative size.
      // They are reset, as terminals reset them on a resize, and the cursor put back.
      write("\x1b[r\x1b[s\x1b[" + std::to_string(cursor.row + 1) + ";" +
            std::to_string(cursor.col + 1) + "H");
    }
    // The saved cursor keeps its place off the new screen, where restoring it would make the
    // library index its rows and tab stops out of bounds. Restore it, let a status request
    // clamp it (every control sequence does), save it again, and step back to the cursor.
    write("\0338\033[5n\0337");  // ESC 8, CSI 5 n, ESC 7
    VTermPos restored;
    vterm_state_get_cursorpos(state, &restored);
    std::string back;
    if (cursor.row != restored.row) {
      back += "\x1b[" + std::to_string(std::abs(cursor.row - restored.row)) +
              (cursor.row > restored.row ? "B" : "A");
    }
    if (cursor.col != restored.col) {
      back += "\x1b[" + std::to_string(std::abs(cursor.col - restored.col)) +
              (cursor.col > restored.col ? "C" : "D");
    }
    write(back);
  }

  // Answers to queries, mouse reports and the like would go to the program: nothing may. The
  // screen reads only the answers to its own requests.
  static void on_output(const char* bytes, std::size_t length, void* user) {
    auto* engine = static_cast<Engine*>(user);
    if (engine->capturing && engine->answers.size() < 256) engine->answers.append(bytes, length);
  }

  static int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* engine = static_cast<Engine*>(user);
    engine->last_glyph_width = info->width;
    engine->active->put(pos.row, pos.col, info->chars, info->width, info->protected_cell != 0);
    return 1;
  }
  static int on_scroll(VTermRect rect, int downward, int rightward, void* user) {
    static_cast<Engine*>(user)->active->scroll(to_rect(rect), downward, rightward);
    return 1;
  }
  static int on_erase(VTermRect rect, int selective, void* user) {
    static_cast<Engine*>(user)->active->erase(to_rect(rect), selective != 0);
    return 1;
  }
  static int on_property(VTermProp property, VTermValue* value, void* user) {
    auto* engine = static_cast<Engine*>(user);
    if (property == VTERM_PROP_ALTSCREEN) {
      engine->active = value->boolean ? &engine->alternate : &engine->primary;
    }
    return 1;
  }
  static int on_resize(int rows, int columns, VTermPos* delta, void* user) {
    auto* engine = static_cast<Engine*>(user);
    VTermPos cursor;
    vterm_state_get_cursorpos(engine->state, &cursor);
    // Rows leave at the top only as far as needed to keep the cursor and the lowest written
    // row on the screen; the cursor moves up with its content.
    auto dropped = [rows](int keep_row) { return std::max(0, keep_row + 1 - rows); };
    Grid* other = engine->active == &engine->primary ? &engine->alternate : &engine->primary;
    const int active_dropped = dropped(std::max(cursor.row, engine->active->last_used_row()));
    engine->active->resize(columns, rows, active_dropped);
    other->resize(columns, rows, dropped(other->last_used_row()));
    delta->row = -active_dropped;
    return 1;
  }

  static constexpr VTermStateCallbacks kCallbacks = {
      .putglyph = &on_glyph,
      .movecursor = nullptr,
      .scrollrect = &on_scroll,
      .moverect = nullptr,
      .erase = &on_erase,
      .initpen = nullptr,
      .setpenattr = nullptr,
      .settermprop = &on_property,
      .bell = nullptr,
      .resize = &on_resize,
      .setlineinfo = nullptr,
  };

  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  Grid primary;
  Grid alternate;
  Grid* active = &primary;
  SequenceScanner scanner;
  std::string held;          // the unfinished end of the last block
  int last_glyph_width = 0;  // the width of the character the library would repeat
  bool capturing = false;
  std::string answers;
};

Screen::Screen() : Screen(kDefaultColumns, kDefaultRows) {}

Screen::Screen(std::uint16_t columns, std::uint16_t rows)
    : engine_(std::make_unique<Engine>(to_dimension(columns), to_dimension(rows))) {}

Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const std::uint8_t> bytes) {
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Screen::feed(std::string_view bytes) {
  // Each piece is scanned and then parsed while it is still in the cache.
  constexpr std::size_t kPiece = 64 * 1024;
  for (; bytes.size() > kPiece; bytes.remove_prefix(kPiece)) engine_->feed(bytes.substr(0, kPiece));
  engine_->feed(bytes);
}

std::vector<std::string> Screen::lines() const {
  const Grid& grid = *engine_->active;
  std::vector<std::string> lines;
  lines.reserve(grid.rows());
  for (int row = 0; row < grid.rows(); ++row) lines.push_back(grid.row_text(row));
  return lines;
}

Cursor Screen::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(engine_->state, &pos);
  return {static_cast<std::uint16_t>(std::max(pos.col, 0)),
          static_cast<std::uint16_t>(std::max(pos.row, 0))};
}

Dimensions Screen::dimensions() const {
  const Grid& grid = *engine_->active;
  return {static_cast<std::uint16_t>(grid.columns()), static_cast<std::uint16_t>(grid.rows())};
}

void Screen::resize(std::uint16_t columns, std::uint16_t rows) {
  engine_->resize(to_dimension(columns), to_dimension(rows));
}

}  // namespace qel::terminal
