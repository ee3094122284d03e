#include "terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <utility>

#include "terminal/grid.h"

namespace qel::terminal {
namespace {

// The library's text path keeps a few words of stack per byte of one write, so a long run of
// text in a single write overflows the stack; bytes reach it in blocks of this size.
constexpr std::size_t kWriteBlock = 16 * 1024;

int to_dimension(std::uint16_t value) { return std::max<int>(value, 1); }

Rect to_rect(VTermRect rect) {
  return {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
}

}  // namespace

struct Screen::Engine {
  Engine(int columns, int rows) : primary(columns, rows), alternate(columns, rows) {
    vt = vterm_new(rows, columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &discard_output, nullptr);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Engine() { vterm_free(vt); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Answers to queries, mouse reports and the like would go to the program: nothing may.
  static void discard_output(const char*, std::size_t, void*) {}

  static int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    static_cast<Engine*>(user)->active->put(pos.row, pos.col, info->chars, info->width,
                                            info->protected_cell != 0);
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
};

Screen::Screen() : Screen(kDefaultColumns, kDefaultRows) {}

Screen::Screen(std::uint16_t columns, std::uint16_t rows)
    : engine_(std::make_unique<Engine>(to_dimension(columns), to_dimension(rows))) {}

Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const std::uint8_t> bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t block = std::min(left, kWriteBlock);
    vterm_input_write(engine_->vt, data, block);
    data += block;
    left -= block;
  }
}

void Screen::feed(std::string_view bytes) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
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
  vterm_set_size(engine_->vt, to_dimension(rows), to_dimension(columns));
}

}  // namespace qel::terminal
