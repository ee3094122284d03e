/*
 * Edits and reads screen rows reached in two steps: `start_` plus the row picks a slot, and the
 * slot names the storage row in `cells_`. Writing, plain erasing, sideways scrolling and resizing
 * keep a double-width character and its spacer together, by clearing a stray half at once or
 * through `repair_row` afterwards. Whatever reorders rows or replaces `cells_` must reset
 * `cached_row_`, or later writes would go to the old storage. Overwritten cells leave entries
 * behind in `marks_` until `compact_marks` renumbers the rest.
 */
#include "terminal/grid.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "terminal/text.h"

namespace qel::terminal {

Grid::Grid(int columns, int rows)
    : columns_(std::max(columns, 1)),
      rows_(std::max(rows, 1)),
      cells_(static_cast<std::size_t>(columns_) * rows_),
      slots_(rows_) {
  for (int slot = 0; slot < rows_; ++slot) slots_[slot] = static_cast<std::uint32_t>(slot);
}

// `put` comes here for marks, wide glyphs, the last column and cells that touch a spacer. The
// casts to unsigned turn a negative position into a huge one, so one comparison rejects both ends.
void Grid::put_any(int row, int column, const std::uint32_t* chars, int width,
                   bool protected_cell) {
  if (width < 0 || static_cast<unsigned>(row) >= static_cast<unsigned>(rows_) ||
      static_cast<unsigned>(column) >= static_cast<unsigned>(columns_)) {
    return;
  }
  Cell* cells = cached_row_cells(row);
  Cell& cell = cells[column];
  if (cell.base == kSpacer && column > 0) cells[column - 1] = Cell{};

  std::uint32_t extra = 0;
  cell.base = valid_code_point(chars[0]);
  // An entry the cell already has is reused. Without new marks the index stays 0, and the old
  // entry waits for `compact_marks`.
  if (chars[1] != 0) extra = store_marks(cell.extra & kMarksMask, chars + 1);
  if (protected_cell) extra |= kProtected;

  int next = column + 1;
  // A wide glyph in the last column has no room for a spacer, so it is stored without `kWide`.
  if (width >= 2 && next < columns_) {
    extra |= kWide;
    cells[next] = Cell{kSpacer, 0};
    ++next;
  }
  cell.extra = extra;
  // Catches a wide character that lost its left half: a wide glyph put at column 3 over one at 4
  // and 5 turns 4 into its own spacer, and 5 is emptied here.
  if (next < columns_ && cells[next].base == kSpacer) cells[next] = Cell{};
}

void Grid::put_run(int row, int column, const char* text, int count, bool protected_cell) {
  if (count <= 0 || static_cast<unsigned>(row) >= static_cast<unsigned>(rows_) || column < 0 ||
      column + count > columns_) {
    return;
  }
  Cell* cells = cached_row_cells(row);
  // A double-width character cut at either end goes as a whole.
  if (cells[column].base == kSpacer && column > 0) cells[column - 1] = Cell{};
  const int end = column + count;
  if (end < columns_ && cells[end].base == kSpacer) cells[end] = Cell{};
  const std::uint32_t extra = protected_cell ? kProtected : 0;
  Cell* out = cells + column;
  int i = 0;
#if defined(__SSE2__)
  // Eight characters at a time: bytes widened to words and paired with the extra word, two
  // cells to a vector.
  const __m128i zero = _mm_setzero_si128();
  const __m128i extras = _mm_set1_epi32(static_cast<int>(extra));
  // The bound keeps each 8-byte load inside `text`: with a count of 19, two rounds write 16 cells
  // and the plain loop the last 3. The interleaving relies on `base` coming before `extra` in
  // `Cell`.
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + i));
    const __m128i halves = _mm_unpacklo_epi8(bytes, zero);
    const __m128i low = _mm_unpacklo_epi16(halves, zero);
    const __m128i high = _mm_unpackhi_epi16(halves, zero);
    auto* vectors = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(vectors, _mm_unpacklo_epi32(low, extras));
    _mm_storeu_si128(vectors + 1, _mm_unpackhi_epi32(low, extras));
    _mm_storeu_si128(vectors + 2, _mm_unpacklo_epi32(high, extras));
    _mm_storeu_si128(vectors + 3, _mm_unpackhi_epi32(high, extras));
  }
#endif
  for (; i < count; ++i) out[i] = Cell{static_cast<unsigned char>(text[i]), extra};
}

std::uint32_t Grid::store_marks(std::uint32_t reuse, const std::uint32_t* marks) {
  // A cell that already owns an entry keeps it; no two cells ever share one.
  if (reuse == 0) {
    // Entries of overwritten cells are reclaimed in bulk once the table holds twice as many
    // entries as there are cells, which keeps the cost per glyph constant.
    if (marks_.size() >= std::max<std::size_t>(64, 2 * cells_.size())) compact_marks();
    // Compaction cannot disturb the cell being written, as it has no entry yet. With 80 by 24
    // cells it starts at 3840 entries and keeps at most 1920.
    marks_.emplace_back();
    reuse = static_cast<std::uint32_t>(marks_.size());
  }
  Marks& entry = marks_[reuse - 1];
  entry.fill(0);
  for (std::size_t i = 0; i < kMaxMarks && marks[i] != 0; ++i) {
    entry[i] = valid_code_point(marks[i]);
  }
  return reuse;
}

// Copies the entries that cells still refer to, in storage order, and renumbers each cell in step:
// if the first cell with marks held index 5, it now holds 1.
void Grid::compact_marks() {
  std::vector<Marks> kept;
  for (Cell& cell : cells_) {
    const std::uint32_t index = cell.extra & kMarksMask;
    if (index == 0) continue;
    kept.push_back(marks_[index - 1]);
    cell.extra = (cell.extra & ~kMarksMask) | static_cast<std::uint32_t>(kept.size());
  }
  marks_.swap(kept);
}

void Grid::clear_cells(Cell* first, int count, bool selective) {
  if (!selective) {
    // An empty cell is all zero bytes.
    std::memset(static_cast<void*>(first), 0, sizeof(Cell) * count);
    return;
  }
  for (int i = 0; i < count; ++i) {
    if ((first[i].extra & kProtected) == 0) first[i] = Cell{};
  }
}

// One pass is enough: a wide character is emptied only when no spacer follows it, and a spacer
// only when no wide character precedes it, so neither step strands another half.
void Grid::repair_row(Cell* cells) {
  for (int column = 0; column < columns_; ++column) {
    Cell& cell = cells[column];
    if (cell.base == kSpacer) {
      if (column == 0 || (cells[column - 1].extra & kWide) == 0) cell = Cell{};
    } else if ((cell.extra & kWide) != 0) {
      if (column + 1 >= columns_ || cells[column + 1].base != kSpacer) cell = Cell{};
    }
  }
}

void Grid::erase(Rect rect, bool selective) {
  rect.top = std::max(rect.top, 0);
  rect.bottom = std::min(rect.bottom, rows_);
  rect.left = std::max(rect.left, 0);
  rect.right = std::min(rect.right, columns_);
  if (rect.top >= rect.bottom || rect.left >= rect.right) return;
  for (int row = rect.top; row < rect.bottom; ++row) {
    Cell* cells = row_cells(row);
    if (!selective) {
      // A double-width character that straddles the edge goes as a whole.
      if (cells[rect.left].base == kSpacer && rect.left > 0) cells[rect.left - 1] = Cell{};
      if (rect.right < columns_ && cells[rect.right].base == kSpacer) cells[rect.right] = Cell{};
    }
    clear_cells(cells + rect.left, rect.right - rect.left, selective);
  }
}

void Grid::scroll(Rect rect, int downward, int rightward) {
  rect.top = std::max(rect.top, 0);
  rect.bottom = std::min(rect.bottom, rows_);
  rect.left = std::max(rect.left, 0);
  rect.right = std::min(rect.right, columns_);
  if (rect.top >= rect.bottom || rect.left >= rect.right) return;
  const int height = rect.bottom - rect.top;
  const int width = rect.right - rect.left;
  downward = std::clamp(downward, -height, height);
  rightward = std::clamp(rightward, -width, width);
  if (downward == 0 && rightward == 0) return;
  if (rightward == 0 && rect.left == 0 && rect.right == columns_) {
    scroll_rows(rect.top, rect.bottom, downward);
  } else {
    scroll_cells(rect, downward, rightward);
  }
}

void Grid::scroll_rows(int top, int bottom, int downward) {
  cached_row_ = -1;
  const int height = bottom - top;
  const int count = downward > 0 ? downward : -downward;
  // A move by the full height keeps no row, so the order can stay and clearing is enough.
  if (count < height) {
    if (top == 0 && bottom == rows_) {
      // No division: this runs once per line feed at the bottom of the screen.
      start_ += downward > 0 ? downward : rows_ + downward;
      // With 24 rows and `downward` -1, a `start_` of 0 becomes 23: the storage of the former
      // bottom row becomes the top row and is cleared below.
      if (start_ >= rows_) start_ -= rows_;
    } else {
      scratch_.resize(height);
      for (int i = 0; i < height; ++i) scratch_[i] = slots_[(start_ + top + i) % rows_];
      // A left rotation serves both directions: in a region of 5 rows, 2 up rotates by 2 and 2
      // down by 3.
      const int shift = downward > 0 ? downward : height + downward;
      std::rotate(scratch_.begin(), scratch_.begin() + shift, scratch_.end());
      for (int i = 0; i < height; ++i) slots_[(start_ + top + i) % rows_] = scratch_[i];
    }
  }
  const int first = downward > 0 ? bottom - std::min(count, height) : top;
  const int last = downward > 0 ? bottom : top + std::min(count, height);
  for (int row = first; row < last; ++row) clear_cells(row_cells(row), columns_, false);
}

void Grid::scroll_cells(Rect rect, int downward, int rightward) {
  // For columns 10 to 19, `rightward` 2 fills 10 to 17 from 12 to 19, and -2 fills 12 to 19 from
  // 10 to 17.
  const int dest_left = rightward >= 0 ? rect.left : rect.left - rightward;
  const int dest_right = rightward >= 0 ? rect.right - rightward : rect.right;
  const int count = dest_right - dest_left;
  auto move_row = [&](int dest_row) {
    const int source_row = dest_row + downward;
    if (count <= 0) return;
    std::memmove(static_cast<void*>(row_cells(dest_row) + dest_left),
                 row_cells(source_row) + dest_left + rightward, sizeof(Cell) * count);
  };
  // Rows are taken in an order that reads each source row before it is overwritten.
  if (downward >= 0) {
    for (int row = rect.top; row < rect.bottom - downward; ++row) move_row(row);
  } else {
    for (int row = rect.bottom - 1; row >= rect.top - downward; --row) move_row(row);
  }
  if (downward > 0) {
    erase({rect.bottom - downward, rect.bottom, rect.left, rect.right}, false);
  } else if (downward < 0) {
    erase({rect.top, rect.top - downward, rect.left, rect.right}, false);
  }
  if (rightward > 0) {
    erase({rect.top, rect.bottom, rect.right - rightward, rect.right}, false);
  } else if (rightward < 0) {
    erase({rect.top, rect.bottom, rect.left, rect.left - rightward}, false);
  }
  // The rectangle's edges may have parted wide characters from halves outside it, so whole rows
  // are checked.
  for (int row = rect.top; row < rect.bottom; ++row) repair_row(row_cells(row));
}

void Grid::resize(int columns, int rows, int dropped_rows) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  dropped_rows = std::clamp(dropped_rows, 0, rows_);
  std::vector<Cell> cells(static_cast<std::size_t>(columns) * rows);
  const int kept_columns = std::min(columns, columns_);
  for (int row = 0; row < rows && row + dropped_rows < rows_; ++row) {
    const Cell* source = row_cells(row + dropped_rows);
    std::copy(source, source + kept_columns,
              cells.begin() + static_cast<std::size_t>(row) * columns);
  }
  // The copying above needed the old ring and sizes, while `row_cells` below needs the new ones,
  // so the members change together here.
  cells_.swap(cells);
  cached_row_ = -1;
  columns_ = columns;
  rows_ = rows;
  start_ = 0;
  slots_.resize(rows_);
  for (int slot = 0; slot < rows_; ++slot) slots_[slot] = static_cast<std::uint32_t>(slot);
  for (int row = 0; row < rows_; ++row) repair_row(row_cells(row));
  compact_marks();
}

int Grid::last_used_row() const {
  for (int row = rows_ - 1; row >= 0; --row) {
    const Cell* cells = row_cells(row);
    for (int column = 0; column < columns_; ++column) {
      // A written space counts as used, since its base is 0x20 and not 0.
      if (cells[column].base != 0) return row;
    }
  }
  return -1;
}

std::string Grid::row_text(int row) const {
  std::string text;
  if (row < 0 || row >= rows_) return text;
  text.reserve(static_cast<std::size_t>(columns_) * 2);
  std::size_t kept = 0;  // length up to the last character that is not white space
  // For "a", two spaces, "b", two spaces, `kept` goes from 1 to 4 and the final resize cuts there:
  // inner spaces stay, and trailing ones go whether written or empty.
  auto add = [&](char32_t c) {
    append_utf8(text, c);
    if (!is_white_space(c)) kept = text.size();
  };
  const Cell* cells = row_cells(row);
  for (int column = 0; column < columns_; ++column) {
    const Cell& cell = cells[column];
    if (cell.base == kSpacer) continue;
    add(cell.base == 0 ? U' ' : cell.base);
    const std::uint32_t index = cell.extra & kMarksMask;
    if (index == 0) continue;
    for (char32_t mark : marks_[index - 1]) {
      if (mark == 0) break;
      add(mark);
    }
  }
  text.resize(kept);
  return text;
}

}  // namespace qel::terminal
