/*
 * Replays captured terminal output into a libvterm emulator and works out which modes it leaves
 * behind. Modes the library announces arrive through set_property and gather in Properties while
 * the bytes are parsed. The others are found by probing afterwards: a paste or key is fed in and
 * the bytes the emulator would send are compared. Each probe must start with an empty output
 * buffer, so sent() is called between them to drain it.
 */
#include "session/tests/support/outer_terminal.h"

#include <vterm.h>

#include <memory>

namespace qel::session::testing {
namespace {

struct Properties {
  bool alternate_screen = false;
  bool mouse_reports = false;
  bool cursor_hidden = false;
};

int set_property(VTermProp property, VTermValue* value, void* user) {
  auto& properties = *static_cast<Properties*>(user);
  // The value is a union, so the member read has to fit the property. Mouse reporting is a number
  // with 0 for none, so every kind of tracking counts as on.
  if (property == VTERM_PROP_ALTSCREEN) properties.alternate_screen = value->boolean != 0;
  if (property == VTERM_PROP_MOUSE) properties.mouse_reports = value->number != 0;
  if (property == VTERM_PROP_CURSORVISIBLE) properties.cursor_hidden = value->boolean == 0;
  return 1;
}

// The picture is not looked at: scrolling is taken as done (without this the library would move
// the cells through callbacks that are not there).
int scrolled(VTermRect, int, int, void*) { return 1; }

std::string sent(VTerm* terminal) {
  char buffer[64];
  std::size_t n = vterm_output_read(terminal, buffer, sizeof buffer);
  return std::string(buffer, n);
}

}  // namespace

OuterModes outer_modes(const std::string& shown) {
  std::unique_ptr<VTerm, decltype(&vterm_free)> terminal(vterm_new(24, 80), vterm_free);
  vterm_set_utf8(terminal.get(), 1);
  VTermState* state = vterm_obtain_state(terminal.get());
  Properties properties;
  VTermStateCallbacks callbacks{};
  callbacks.settermprop = set_property;
  callbacks.scrollrect = scrolled;
  vterm_state_set_callbacks(state, &callbacks, &properties);
  // The reset comes after the callbacks are set, so that properties follow the emulator from its
  // starting state onwards.
  vterm_state_reset(state, 1);
  vterm_input_write(terminal.get(), shown.data(), shown.size());

  OuterModes modes;
  modes.alternate_screen = properties.alternate_screen;
  modes.mouse_reports = properties.mouse_reports;
  modes.cursor_hidden = properties.cursor_hidden;
  // Queries inside the shown bytes may have produced replies; they are thrown away so that they
  // are not taken for paste marks.
  sent(terminal.get());
  vterm_keyboard_start_paste(terminal.get());
  // Starting a paste sends something only in bracketed paste mode, so any output at all is the
  // answer.
  modes.bracketed_paste = !sent(terminal.get()).empty();
  vterm_keyboard_end_paste(terminal.get());
  sent(terminal.get());
  vterm_keyboard_key(terminal.get(), VTERM_KEY_UP, VTERM_MOD_NONE);
  // In normal mode the up key sends ESC [ A instead, and keypad 1 below sends a plain "1".
  modes.cursor_keys = sent(terminal.get()) == "\x1bOA";
  vterm_keyboard_key(terminal.get(), VTERM_KEY_KP_1, VTERM_MOD_NONE);
  modes.keypad = sent(terminal.get()) == "\x1bOq";
  VTermValue foreground{};
  // The pen is what the next character would be drawn with, so a colour that was set and later
  // reset does not count.
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &foreground);
  modes.coloured = !VTERM_COLOR_IS_DEFAULT_FG(&foreground.color);
  return modes;
}

std::string describe(const OuterModes& modes) {
  std::string text;
  // With two modes on, the result reads like "alternate screen, keypad"; with none it is "normal".
  auto note = [&](bool on, const char* name) {
    if (on) text += std::string(text.empty() ? "" : ", ") + name;
  };
  note(modes.alternate_screen, "alternate screen");
  note(modes.mouse_reports, "mouse reports");
  note(modes.cursor_hidden, "cursor hidden");
  note(modes.bracketed_paste, "bracketed paste");
  note(modes.cursor_keys, "cursor keys");
  note(modes.keypad, "keypad");
  note(modes.coloured, "coloured");
  return text.empty() ? "normal" : text;
}

}  // namespace qel::session::testing
