/*
 * Finds out how the library prints a character by having it print one. library_prints_narrow()
 * looks the code point up in a table of bits, one set per block. A block's first lookup runs
 * probe_block(), which writes each candidate after an "a" to a scratch terminal, where on_glyph()
 * judges the place it landed.
 */
#include "terminal/library_widths.h"

#include <vterm.h>

#include <array>
#include <bitset>
#include <mutex>
#include <string>

#include "terminal/text.h"

namespace qel::terminal {
namespace {

constexpr char32_t kBlockSize = 256;
constexpr char32_t kBlocks = 0x10000 / kBlockSize;

struct Probe {
  char32_t c = 0;
  bool narrow = false;
};

int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto* probe = static_cast<Probe*>(user);
  // After "a", a character of its own lands in column 1; a combining mark joins the "a" in
  // column 0 instead.
  if (pos.col == 1 && info->chars[0] == probe->c && info->chars[1] == 0 && info->width == 1) {
    probe->narrow = true;
  }
  return 1;
}

// One row of eight columns is enough: each probe starts with a carriage return and takes only a
// few columns, so nothing wraps or scrolls.
std::bitset<kBlockSize> probe_block(char32_t block) {
  static constexpr VTermStateCallbacks kCallbacks = {
      .putglyph = &on_glyph,
      .movecursor = nullptr,
      .scrollrect = nullptr,
      .moverect = nullptr,
      .erase = nullptr,
      .initpen = nullptr,
      .setpenattr = nullptr,
      .settermprop = nullptr,
      .bell = nullptr,
      .resize = nullptr,
      .setlineinfo = nullptr,
  };
  VTerm* vt = vterm_new(1, 8);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  Probe probe;
  vterm_state_set_callbacks(state, &kCallbacks, &probe);
  vterm_state_reset(state, 1);
  std::bitset<kBlockSize> narrow;
  for (char32_t offset = 0; offset < kBlockSize; ++offset) {
    const char32_t c = block * kBlockSize + offset;
    // ASCII, C1 controls and what cannot be encoded never come this way.
    if (c < 0xA0 || valid_code_point(c) != c || c == 0xFFFE || c == 0xFFFF) continue;
    std::string bytes = "\ra";
    append_utf8(bytes, c);
    // Overwritten in place because the library holds this object's address; this also clears the
    // previous result.
    probe = Probe{c, false};
    vterm_input_write(vt, bytes.data(), bytes.size());
    narrow[offset] = probe.narrow;
  }
  vterm_free(vt);
  return narrow;
}

}  // namespace

bool library_prints_narrow(char32_t c) {
  if (c >= 0x10000) return false;
  static std::array<std::once_flag, kBlocks> probed;
  static std::array<std::bitset<kBlockSize>, kBlocks> narrow;
  const char32_t block = c / kBlockSize;
  // Threads that need the same block wait for a single probe of it. U+00E9, for example, reads bit
  // 233 of block 0.
  std::call_once(probed[block], [block] { narrow[block] = probe_block(block); });
  return narrow[block][c % kBlockSize];
}

}  // namespace qel::terminal
