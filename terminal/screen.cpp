#include "terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "terminal/grid.h"
#include "terminal/library_modes.h"
#include "terminal/library_widths.h"
#include "terminal/stream_parser.h"
#include "terminal/text.h"

namespace qel::terminal {
namespace {

// The library's text path keeps a few words of stack per byte of one write, so a long run of
// text in a single write overflows the stack; bytes reach it in blocks of this size.
constexpr std::size_t kWriteBlock = 16 * 1024;
// Text waiting for the library is handed over at this size at the latest.
constexpr std::size_t kPendingLimit = 64 * 1024;
// Text runs up to this long that follow text waiting for the library go with it.
constexpr std::size_t kJoinedRun = 32;

int to_dimension(std::uint16_t value) { return std::max<int>(value, 1); }

Rect to_rect(VTermRect rect) {
  return {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
}

// The library's int arithmetic on cursor positions, wrapping as it does.
int wrapping_add(int a, std::int64_t b) {
  return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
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

void append_control_sequence(std::string& out, const ControlSequence& sequence) {
  out += "\x1b[";
  out.append(sequence.leaders.data(),
             std::min(sequence.leader_count, ControlSequence::kMaxLeaders));
  for (int i = 0; i < sequence.parameter_count; ++i) {
    if (!sequence.missing(i)) out += std::to_string(sequence.value(i));
    if (i + 1 < sequence.parameter_count) {
      out += (sequence.raw(i) & ControlSequence::kMore) != 0 ? ':' : ';';
    }
  }
  out.append(sequence.intermediates.data(),
             std::min(sequence.intermediate_count, EscapeSequence::kMaxIntermediates));
  out += sequence.final;
}

std::string cursor_position(int row, int column) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

}  // namespace

// The screen's engine. Output is parsed by our own StreamParser. Text, line feeds, carriage
// returns, backspaces, tabs, cursor moves, erasing and colours are carried out here, straight
// into the grid, while the modes allow (LibraryModes); everything else goes to the terminal
// library's state layer, whose callbacks write the same grid.
//
// The library keeps the cursor, the pending wrap and the last character printed (which
// combining marks join and repetition repeats). While our own code works, the library falls
// behind; before anything goes to it, `catch_up` brings it level with two sequences of its
// own (the last character printed again, in place, with the grid left alone, and the cursor
// position), and afterwards `take_cursor` reads its cursor back.
struct Screen::Engine : StreamHandler {
  // Whether the cursor stands past the last column, where the next character wraps.
  enum class Wrap : std::uint8_t { no, yes, unknown };

  Engine(int columns, int rows) : primary(columns, rows), alternate(columns, rows) {
    vt = vterm_new(rows, columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &on_output, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Engine() override { vterm_free(vt); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int rows() const { return active->rows(); }
  int columns() const { return active->columns(); }

  // Text for the library may wait past the end of a feed, so that combining marks in the next
  // feed reach the library together with their character; reading the screen hands it over.
  void feed(std::string_view bytes) { parser.feed(bytes, *this); }

  // ---- what the parser finds

  void text(std::string_view run) override {
    while (!run.empty()) {
      // A short run after text that waits for the library joins it there; a long one goes
      // our own way.
      if (!pending_text.empty() && modes.plain_text() && run.size() > kJoinedRun) flush_text();
      if (!pending_text.empty() || !modes.plain_text()) {
        append_pending(run);
        return;
      }
      if (wrap == Wrap::unknown) {
        // Only the library knows whether this character wraps: it prints it.
        append_pending(run.substr(0, 1));
        run.remove_prefix(1);
        continue;
      }
      print(run);
      return;
    }
  }

  void character(char32_t c) override {
    // A narrow character of its own prints as ASCII does; combining marks, wide characters
    // and the rest go to the library.
    if (pending_text.empty() && modes.plain_text() && wrap != Wrap::unknown &&
        library_prints_narrow(c)) {
      print_character(c);
      return;
    }
    std::string encoded;
    append_utf8(encoded, c);
    append_pending(encoded);
  }

  void control(unsigned char c) override {
    flush_text();
    fresh_print = false;
    if (modes.plain_layout()) {
      switch (c) {
        case 0x08:  // BS
          if (column > 0) moved(row, column - 1);
          return;
        case 0x09:  // HT
          if (!modes.default_tab_stops) break;
          moved(row, std::min((column / 8 + 1) * 8, columns() - 1));
          return;
        case 0x0A:  // LF, VT, FF
        case 0x0B:
        case 0x0C: {
          const int from = row;
          line_feed();
          const int to_row = row;
          row = from;
          moved(to_row, modes.newline ? 0 : column);
          return;
        }
        case 0x0D:  // CR
          moved(row, 0);
          return;
        default:
          break;
      }
    }
    // Of the other controls the library acts on the bell (which it passes to nobody), SO and
    // SI; the rest it ignores.
    if (c != 0x0E && c != 0x0F && !(c >= 0x08 && c <= 0x0D)) return;
    modes.apply(c);
    const char byte = static_cast<char>(c);
    to_library(std::string_view(&byte, 1), Keeps::cursor);
  }

  void escape(const EscapeSequence& sequence) override {
    flush_text();
    fresh_print = false;
    std::string bytes = "\x1b";
    bytes.append(sequence.intermediates.data(),
                 std::min(sequence.intermediate_count, EscapeSequence::kMaxIntermediates));
    bytes += sequence.final;
    const bool alignment_test = sequence.intermediate_count == 1 &&
                                sequence.intermediates[0] == '#' && sequence.final == '8';
    // The alignment test prints without changing the character the library repeats.
    const int width = last_glyph_width;
    modes.apply(sequence);
    to_library(bytes, Keeps::nothing);
    if (alignment_test) last_glyph_width = width;
  }

  void control_sequence(const ControlSequence& sequence) override {
    flush_text();
    fresh_print = false;
    // Colours and attributes change nothing the screen keeps; but in origin mode the library
    // moves its cursor back inside the margins after every control sequence, colours too.
    if (sequence.final == 'm' && !modes.origin) return;
    if (modes.plain_layout() && own_control_sequence(sequence)) return;
    if (sequence.final == 'b' && sequence.plain() && last_glyph_width < 1) {
      // The library repeats the last character by stepping its width until the count is
      // reached, and never gets there when that width is not positive: nothing printed yet,
      // or a character of no width. With nothing sensible to repeat, the request is dropped,
      // as terminals do.
      return;
    }
    modes.apply(sequence, rows());
    std::string bytes;
    append_control_sequence(bytes, sequence);
    to_library(bytes, Keeps::nothing);
  }

  // ---- our own handling

  // Prints narrow characters as the library does: a pending wrap moves to the next line
  // first; at the last column the cursor stays and the wrap is pending (without autowrap the
  // last column is overwritten).
  void print(std::string_view run) {
    const int width = columns();
    while (!run.empty()) {
      if (wrap == Wrap::yes) {
        line_feed();
        column = 0;
        wrap = Wrap::no;
      }
      const int room = width - column;
      int count =
          static_cast<int>(std::min<std::size_t>(run.size(), static_cast<std::size_t>(room)));
      if (!modes.autowrap && static_cast<int>(run.size()) > room) {
        // Everything past the last column lands on it; the last character stays.
        active->put_run(row, column, run.data(), room - 1, modes.protected_cells);
        run.remove_prefix(run.size() - 1);
        column = width - 1;
        count = 1;
      }
      active->put_run(row, column, run.data(), count, modes.protected_cells);
      last_printed = {row, column + count - 1, static_cast<unsigned char>(run[count - 1])};
      printed = true;
      fresh_print = true;
      behind = true;
      last_glyph_width = 1;
      run.remove_prefix(static_cast<std::size_t>(count));
      if (column + count >= width) {
        column = width - 1;
        if (modes.autowrap) wrap = Wrap::yes;
      } else {
        column += count;
      }
    }
  }

  void print_character(char32_t c) {
    if (wrap == Wrap::yes) {
      line_feed();
      column = 0;
      wrap = Wrap::no;
    }
    const std::uint32_t chars[] = {c, 0};
    active->put(row, column, chars, 1, modes.protected_cells);
    last_printed = {row, column, c};
    printed = true;
    fresh_print = true;
    behind = true;
    last_glyph_width = 1;
    if (column + 1 >= columns()) {
      column = columns() - 1;
      if (modes.autowrap) wrap = Wrap::yes;
    } else {
      ++column;
    }
  }

  void line_feed() {
    const int bottom = modes.region_bottom(rows());
    if (row == bottom - 1) {
      if (modes.top == 0 && bottom == rows()) {
        active->scroll_screen_up();
        return;
      }
      active->scroll({modes.top, bottom, 0, columns()}, 1, 0);
    } else if (row < rows() - 1) {
      ++row;
    }
  }

  // A move as the library makes one: a pending wrap ends only when the cursor moves.
  void moved(int to_row, int to_column) {
    if (to_row == row && to_column == column) return;
    row = to_row;
    column = to_column;
    wrap = Wrap::no;
    behind = true;
  }

  // Cursor moves and erasing without a leader or intermediate (erasing also with "?", which
  // spares protected cells). False for anything else.
  bool own_control_sequence(const ControlSequence& sequence) {
    if (sequence.intermediate_count != 0) return false;
    const bool selective = sequence.leader_count == 1 && sequence.leaders[0] == '?';
    if (sequence.leader_count != 0 && !selective) return false;
    if (selective && sequence.final != 'J' && sequence.final != 'K') return false;
    int to_row = row;
    int to_column = column;
    bool clears_wrap = true;
    switch (sequence.final) {
      case 'A':  // CUU
      case 'k':  // VPB
        to_row = wrapping_add(row, -sequence.count(0));
        break;
      case 'B':  // CUD
      case 'e':  // VPR
        to_row = wrapping_add(row, sequence.count(0));
        break;
      case 'C':  // CUF
      case 'a':  // HPR
        to_column = wrapping_add(column, sequence.count(0));
        break;
      case 'D':  // CUB
      case 'j':  // HPB
        to_column = wrapping_add(column, -sequence.count(0));
        break;
      case 'E':  // CNL
        to_column = 0;
        to_row = wrapping_add(row, sequence.count(0));
        break;
      case 'F':  // CPL
        to_column = 0;
        to_row = wrapping_add(row, -sequence.count(0));
        break;
      case 'G':  // CHA
      case '`':  // HPA
        to_column = wrapping_add(0, sequence.value_or(0, 1) - 1);
        break;
      case 'H':  // CUP
      case 'f':  // HVP
        to_row = wrapping_add(0, sequence.value_or(0, 1) - 1);
        to_column = wrapping_add(
            0, (sequence.parameter_count < 2 || sequence.missing(1) ? 1 : sequence.value(1)) - 1);
        break;
      case 'd':  // VPA
        to_row = wrapping_add(0, sequence.value_or(0, 1) - 1);
        break;
      case 'J':  // ED
        erase_display(sequence.value(0), selective);
        clears_wrap = false;
        break;
      case 'K':  // EL
        if (!erase_line(sequence.value(0), selective)) return true;
        clears_wrap = false;
        break;
      case 'X': {  // ECH
        const int end = std::min(wrapping_add(column, sequence.count(0)), columns());
        active->erase({row, row + 1, column, end}, false);
        clears_wrap = false;
        break;
      }
      default:
        return false;
    }
    to_row = std::clamp(to_row, 0, rows() - 1);
    to_column = std::clamp(to_column, 0, columns() - 1);
    if (clears_wrap) {
      row = to_row;
      column = to_column;
      wrap = Wrap::no;
      behind = true;
    } else {
      moved(to_row, to_column);
    }
    return true;
  }

  void erase_display(std::int64_t how, bool selective) {
    const int width = columns();
    switch (how) {
      case ControlSequence::kMissing:
      case 0:
        active->erase({row, row + 1, column, width}, selective);
        active->erase({row + 1, rows(), 0, width}, selective);
        break;
      case 1:
        active->erase({0, row, 0, width}, selective);
        active->erase({row, row + 1, 0, column + 1}, selective);
        break;
      case 2:
        active->erase({0, rows(), 0, width}, selective);
        break;
      default:
        break;
    }
  }

  // False where the library does nothing at all.
  bool erase_line(std::int64_t how, bool selective) {
    switch (how) {
      case ControlSequence::kMissing:
      case 0:
        active->erase({row, row + 1, column, columns()}, selective);
        return true;
      case 1:
        active->erase({row, row + 1, 0, column + 1}, selective);
        return true;
      case 2:
        active->erase({row, row + 1, 0, columns()}, selective);
        return true;
      default:
        return false;
    }
  }

  // ---- the library

  enum class Keeps : std::uint8_t {
    nothing,  // may move the cursor or print
    cursor,   // leaves cursor and pending wrap alone (SO, SI, or a control that did not move)
  };

  void append_pending(std::string_view bytes) {
    pending_text.append(bytes.data(), bytes.size());
    if (pending_text.size() > kPendingLimit) flush_text();
  }

  // Hands text waiting for the library over to it.
  void flush_text() {
    if (pending_text.empty()) return;
    std::string text;
    text.swap(pending_text);
    library_glyph = {-1, -1};
    if (printed && fresh_print) {
      // Nothing happened since our own code printed its last character: the library gets that
      // character again together with this text, as it would have, so that combining marks
      // join it even where it stands in the last column. Its cell holds it already.
      std::string again = cursor_position(last_printed.row, last_printed.column);
      append_utf8(again, last_printed.c);
      printed = false;
      behind = false;
      write(again + text);
    } else {
      catch_up();
      write(text);
    }
    // Any character clears a single shift.
    modes.single_shift = 0;
    const bool one_character = text.size() == 1;
    take_cursor(Keeps::nothing);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    if (one_character && library_glyph.row >= 0) {
      // One narrow character: the wrap is pending exactly when the cursor stayed on it.
      wrap = modes.autowrap && cursor.row == library_glyph.row && cursor.col == library_glyph.col
                 ? Wrap::yes
                 : Wrap::no;
    }
  }

  void to_library(std::string_view bytes, Keeps keeps) {
    catch_up();
    write(bytes);
    take_cursor(keeps);
  }

  // Brings the library level with what our own code did since it last had the stream.
  void catch_up() {
    if (!behind) return;
    behind = false;
    if (printed) {
      // The last character again where it stands, so the library knows it for combining marks
      // and repetition, and its pending wrap; the grid has it already.
      std::string again = cursor_position(last_printed.row, last_printed.column);
      append_utf8(again, last_printed.c);
      replaying = true;
      write(again);
      replaying = false;
      printed = false;
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    // The library's wrap is pending only where ours is or where it printed last; a cursor
    // position ends it.
    if (cursor.row != row || cursor.col != column || wrap == Wrap::no) {
      write(cursor_position(row, column));
    }
  }

  // Reads the cursor back from the library after it had the stream.
  void take_cursor(Keeps keeps) {
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    const bool same = cursor.row == row && cursor.col == column;
    row = cursor.row;
    column = cursor.col;
    if (keeps == Keeps::cursor && same) return;
    // A pending wrap needs the cursor within two columns of the end (a wide character
    // leaves it two before); elsewhere it cannot be.
    wrap = column < columns() - 2 ? Wrap::no : Wrap::unknown;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t block = std::min(bytes.size(), kWriteBlock);
      if (block < bytes.size()) {
        // The library joins combining marks to their character across writes only where the
        // cursor moved on from it: a block ends before ASCII, which no mark follows across.
        std::size_t cut = block;
        while (cut > 1 && static_cast<unsigned char>(bytes[cut]) >= 0x80) --cut;
        if (cut > 1) block = cut;
      }
      vterm_input_write(vt, bytes.data(), block);
      bytes.remove_prefix(block);
    }
  }

  // The library adapts the cursor to a smaller screen but not all of its state; what it
  // leaves behind is put right here with sequences of its own.
  void resize(int new_columns, int new_rows) {
    flush_text();
    catch_up();
    int old_rows = 0;
    int old_columns = 0;
    vterm_get_size(vt, &old_rows, &old_columns);
    const bool shrinking = new_rows < old_rows || new_columns < old_columns;
    MarginStarts margins;
    if (shrinking) {
      capturing = true;
      write("\x1bP$qr\x1b\\\x1bP$qs\x1b\\");
      capturing = false;
      margins = parse_margin_answers(answers);
      answers.clear();
    }
    vterm_set_size(vt, new_rows, new_columns);
    modes.resize(new_rows);
    if (shrinking) {
      VTermPos cursor;
      vterm_state_get_cursorpos(state, &cursor);
      if (margins.top >= new_rows || margins.left >= new_columns) {
        // Only the far end of the scrolling margins is clamped; margins that start beyond the
        // new size leave an inverted region, which the next line feed scrolls with a negative
        // size. They are reset, as terminals reset them on a resize, and the cursor put back.
        write("\x1b[r\x1b[s" + cursor_position(cursor.row, cursor.col));
        modes.top = 0;
        modes.bottom = -1;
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
    take_cursor(Keeps::nothing);
  }

  // Answers to queries, mouse reports and the like would go to the program: nothing may. The
  // screen reads only the answers to its own requests.
  static void on_output(const char* bytes, std::size_t length, void* user) {
    auto* engine = static_cast<Engine*>(user);
    if (engine->capturing && engine->answers.size() < 256) engine->answers.append(bytes, length);
  }

  static int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* engine = static_cast<Engine*>(user);
    if (engine->replaying) return 1;
    engine->last_glyph_width = info->width;
    engine->library_glyph = {pos.row, pos.col};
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
  StreamParser parser;
  LibraryModes modes;

  // The cursor as our own code keeps it; the library's may lag behind (see catch_up).
  int row = 0;
  int column = 0;
  Wrap wrap = Wrap::no;
  // The last character our own code printed, while the library has not seen it.
  struct Printed {
    int row = 0;
    int column = 0;
    char32_t c = 0;
  } last_printed;
  bool printed = false;
  bool fresh_print = false;  // nothing happened since our own code printed
  bool behind = false;       // the library has not seen all that our own code did
  bool replaying = false;    // the library prints what the grid has already
  std::string pending_text;  // text for the library, written before anything else happens
  struct {
    int row = -1;
    int col = -1;
  } library_glyph;           // where the library last printed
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

void Screen::feed(std::string_view bytes) { engine_->feed(bytes); }

std::vector<std::string> Screen::lines() const {
  engine_->flush_text();
  const Grid& grid = *engine_->active;
  std::vector<std::string> lines;
  lines.reserve(grid.rows());
  for (int row = 0; row < grid.rows(); ++row) lines.push_back(grid.row_text(row));
  return lines;
}

Cursor Screen::cursor() const {
  engine_->flush_text();
  return {static_cast<std::uint16_t>(std::max(engine_->column, 0)),
          static_cast<std::uint16_t>(std::max(engine_->row, 0))};
}

Dimensions Screen::dimensions() const {
  const Grid& grid = *engine_->active;
  return {static_cast<std::uint16_t>(grid.columns()), static_cast<std::uint16_t>(grid.rows())};
}

void Screen::resize(std::uint16_t columns, std::uint16_t rows) {
  engine_->resize(to_dimension(columns), to_dimension(rows));
}

}  // namespace qel::terminal
