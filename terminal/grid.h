#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "terminal/text.h"

namespace qel::terminal {

// Half-open rectangle of cells: rows [top, bottom), columns [left, right).
struct Rect {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
};

// The cells of one screen buffer. Rows live in a ring: scrolling the whole screen moves the
// start index and clears the rows that come in, and a scroll region permutes row indices;
// cell contents are only copied for sideways moves. Each cell holds its character and up to
// 8 combining marks, kept in a side table so that a cell is eight bytes, so writing a glyph
// never allocates on its own.
class Grid {
 public:
  static constexpr int kMaxMarks = 8;

  Grid(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // chars: the character followed by its combining marks, ended by 0. A width of 2 also
  // claims the next cell as the spacer of a double-width character; a glyph of no width (marks
  // that joined no character) takes its cell as it stands, as the library's own screen does.
  // Positions outside the grid and negative widths are ignored.
  // Inline: it runs once for every character of output.
  void put(int row, int column, const std::uint32_t* chars, int width, bool protected_cell);
  // Writes `count` narrow characters without marks from `column` on; they must fit in the row.
  void put_run(int row, int column, const char* text, int count, bool protected_cell);
  // Empties the cells of rect; selective spares protected cells.
  void erase(Rect rect, bool selective);
  // Moves the content of rect up by downward rows (down when negative) and left by rightward
  // columns (right when negative); the cells left behind are emptied.
  void scroll(Rect rect, int downward, int rightward);
  // scroll({0, rows, 0, columns}, 1, 0): the line feed at the bottom of a screen without
  // margins, the commonest scroll by far.
  void scroll_screen_up() {
    cached_row_ = -1;
    const int leaving = start_;
    start_ = start_ + 1 == rows_ ? 0 : start_ + 1;
    clear_cells(cells_.data() + static_cast<std::size_t>(slots_[leaving]) * columns_, columns_,
                false);
  }
  // New dimensions without reflow: the first dropped_rows rows leave at the top, the rest keep
  // their place, cut or padded with empty cells at the bottom and the right.
  void resize(int columns, int rows, int dropped_rows);

  // The lowest row holding anything but empty cells, or -1.
  int last_used_row() const;
  // The row's text in UTF-8: spacers skipped, empty cells as spaces, trailing white space cut.
  std::string row_text(int row) const;

 private:
  struct Cell {
    char32_t base = 0;        // 0: empty; kSpacer: right half of a double-width character
    std::uint32_t extra = 0;  // kProtected and kWide bits, and the index + 1 of its marks
  };
  static_assert(sizeof(Cell) == 8 && std::is_trivially_copyable_v<Cell>);
  static constexpr char32_t kSpacer = 0xFFFFFFFF;
  static constexpr std::uint32_t kProtected = 0x80000000u;
  static constexpr std::uint32_t kWide = 0x40000000u;
  static constexpr std::uint32_t kMarksMask = ~(kProtected | kWide);
  using Marks = std::array<char32_t, kMaxMarks>;

  Cell* row_cells(int row) {
    int slot = start_ + row;
    if (slot >= rows_) slot -= rows_;
    return cells_.data() + static_cast<std::size_t>(slots_[slot]) * columns_;
  }
  // Characters mostly arrive row by row: the row last written is kept at hand until rows move.
  Cell* cached_row_cells(int row) {
    if (row != cached_row_) {
      cached_row_ = row;
      cached_cells_ = row_cells(row);
    }
    return cached_cells_;
  }
  const Cell* row_cells(int row) const { return const_cast<Grid*>(this)->row_cells(row); }
  void put_any(int row, int column, const std::uint32_t* chars, int width, bool protected_cell);
  void clear_cells(Cell* first, int count, bool selective);
  // Empties a spacer without its double-width character and a double-width character
  // without its spacer.
  void repair_row(Cell* cells);
  void scroll_rows(int top, int bottom, int downward);
  void scroll_cells(Rect rect, int downward, int rightward);
  // Stores a cell's marks (up to kMaxMarks of them, ended by 0).
  std::uint32_t store_marks(std::uint32_t reuse, const std::uint32_t* marks);
  void compact_marks();

  int columns_;
  int rows_;
  std::vector<Cell> cells_;           // rows_ * columns_, in storage order
  std::vector<std::uint32_t> slots_;  // ring of storage rows; slots_[start_] is the top row
  int start_ = 0;
  int cached_row_ = -1;
  Cell* cached_cells_ = nullptr;
  std::vector<std::uint32_t> scratch_;
  std::vector<Marks> marks_;
};

inline void Grid::put(int row, int column, const std::uint32_t* chars, int width,
                      bool protected_cell) {
  // The common case, a narrow character without marks over a narrow one, stays small enough
  // to need no registers saved; everything else goes the general way. The protection flag is
  // only stored, not tested: the library writes it just before the call, and a branch on it
  // would wait for that write.
  if (width == 1 && chars[1] == 0 && static_cast<unsigned>(row) < static_cast<unsigned>(rows_) &&
      static_cast<unsigned>(column) < static_cast<unsigned>(columns_ - 1)) {
    Cell* cells = cached_row_cells(row);
    if (cells[column].base != kSpacer && cells[column + 1].base != kSpacer) {
      cells[column] =
          Cell{valid_code_point(chars[0]), protected_cell ? kProtected : std::uint32_t{0}};
      return;
    }
  }
  put_any(row, column, chars, width, protected_cell);
}

}  // namespace qel::terminal
