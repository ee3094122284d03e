// Keys and the mouse through `attach` on a real pseudo-terminal into real keepers: editing,
// function and modified keys reach the session as xterm sends them, in the cursor-key mode the
// session set; bash edits a line with Home, End and Delete; vim with the mouse on takes a
// click and the wheel.
#include <gtest/gtest.h>

#include <fstream>

#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/pty_driver.h"

namespace qel::session::testing {
namespace {

struct TypedKey {
  std::string normal;       // as the person's terminal sends it, cursor keys in normal mode
  std::string application;  // ... and in application mode
};

// What xterm sends for each key; with modifiers the mode does not matter.
const std::vector<TypedKey> kKeys = {
    {"\x1b[H", "\x1bOH"},         // Home
    {"\x1b[F", "\x1bOF"},         // End
    {"\x1b[A", "\x1bOA"},         // Up
    {"\x1b[D", "\x1bOD"},         // Left
    {"\x1b[2~", "\x1b[2~"},       // Insert
    {"\x1b[3~", "\x1b[3~"},       // Delete
    {"\x1b[5~", "\x1b[5~"},       // Page Up
    {"\x1b[6~", "\x1b[6~"},       // Page Down
    {"\x1bOP", "\x1bOP"},         // F1
    {"\x1bOQ", "\x1bOQ"},         // F2
    {"\x1bOR", "\x1bOR"},         // F3
    {"\x1bOS", "\x1bOS"},         // F4
    {"\x1b[15~", "\x1b[15~"},     // F5
    {"\x1b[17~", "\x1b[17~"},     // F6
    {"\x1b[18~", "\x1b[18~"},     // F7
    {"\x1b[19~", "\x1b[19~"},     // F8
    {"\x1b[20~", "\x1b[20~"},     // F9
    {"\x1b[21~", "\x1b[21~"},     // F10
    {"\x1b[23~", "\x1b[23~"},     // F11
    {"\x1b[24~", "\x1b[24~"},     // F12
    {"\x1b[Z", "\x1b[Z"},         // Shift-Tab
    {"\x1b[1;5D", "\x1b[1;5D"},   // Ctrl-Left
    {"\x1b[1;2C", "\x1b[1;2C"},   // Shift-Right
    {"\x1b[1;3A", "\x1b[1;3A"},   // Alt-Up
    {"\x1b[1;6B", "\x1b[1;6B"},   // Ctrl-Shift-Down
    {"\x1b[1;5H", "\x1b[1;5H"},   // Ctrl-Home
    {"\x1b[3;3~", "\x1b[3;3~"},   // Alt-Delete
    {"\x1b[1;2P", "\x1b[1;2P"},   // Shift-F1
    {"\x1b[21;5~", "\x1b[21;5~"}  // Ctrl-F10
};

// A session that puts its terminal in raw mode, sets the cursor-key mode and records the bytes
// it is sent.
TEST(AttachKeysSession, EveryKeyArrivesAsXtermSendsItInTheSessionsCursorKeyMode) {
  for (bool application : {false, true}) {
    SCOPED_TRACE(application ? "application cursor keys" : "normal cursor keys");
    std::string typed;
    for (const auto& key : kKeys) typed += application ? key.application : key.normal;
    TempDir dir;
    TempDir work;
    std::string received = work.path() + "/received";
    std::string mode = application ? "\\033[?1h" : "\\033[?1l";
    Keeper keeper(dir.path(), KeeperSpec({"/bin/sh", "-c",
                                          "stty raw -echo; printf '" + mode +
                                              "ready\\n'; head -c " + std::to_string(typed.size()) +
                                              " > " + received + "; echo got-all; exec cat"}));
    PtyDriver terminal(attach_command(keeper));
    ASSERT_TRUE(terminal.wait_for("ready")) << terminal.err();
    terminal.type(typed);
    ASSERT_TRUE(terminal.wait_for("got-all")) << terminal.err();
    EXPECT_EQ(read_file(received), typed);
    terminal.type("\x1d");
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
  }
}

TEST(AttachKeysSession, BashEditsTheLineWithHomeEndAndDelete) {
  TempDir dir;
  Keeper keeper(dir.path(), plain_bash());
  PtyDriver terminal(attach_command(keeper));
  ASSERT_TRUE(terminal.wait_for("prompt$ ")) << terminal.err();
  // echo abc, Home, X, End, Y, Left, Left, Delete, Enter.
  terminal.type("echo abc\x1b[HX\x1b[FY\x1b[D\x1b[D\x1b[3~\r");
  EXPECT_TRUE(terminal.wait_for("Xecho: command not found")) << terminal.shown();
  terminal.type("exit\r");
  EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();
}

// The file vim saves shows where the click put the cursor and what the wheel scrolled: a click
// on a cell inserts there, and after a turn of the wheel a click on the top row lands on a later
// line. The person's terminal reports in SGR, as vim asked, or in the classic encoding, as a
// terminal without SGR does.
TEST(AttachKeysSession, AClickAndTheWheelReachVimWithTheMouseOn) {
  struct Encoding {
    const char* name;
    std::string (*report)(int code, int column, int row, bool release);
  };
  std::vector<Encoding> encodings = {
      {"sgr",
       [](int code, int column, int row, bool release) {
         return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column) + ";" +
                std::to_string(row) + (release ? "m" : "M");
       }},
      {"classic",
       [](int code, int column, int row, bool release) {
         return std::string("\x1b[M") + static_cast<char>((release ? 3 : code) + 32) +
                static_cast<char>(column + 32) + static_cast<char>(row + 32);
       }},
  };
  for (const auto& encoding : encodings) {
    SCOPED_TRACE(encoding.name);
    TempDir dir;
    TempDir work;
    std::string file = work.path() + "/lines.txt";
    {
      std::ofstream out(file);
      for (int line = 1; line <= 100; ++line) out << "line" << line << "\n";
    }
    Keeper keeper(dir.path(), KeeperSpec({"/usr/bin/vim", "-u", "NONE", "-N", "-n", "-c",
                                          "set mouse=a", file}));
    PtyDriver terminal(attach_command(keeper));
    // vim asks for the mouse once it has drawn the file.
    ASSERT_TRUE(terminal.wait_for("\x1b[?1002h")) << terminal.err();
    auto click = [&](int column, int row) {
      return encoding.report(0, column, row, false) + encoding.report(0, column, row, true);
    };
    terminal.type(click(3, 5));
    terminal.type_keys({"i", "A", "\x1b"});
    terminal.type(encoding.report(65, 10, 10, false));  // the wheel, down
    terminal.type(click(1, 1));
    terminal.type_keys({"i", "B", "\x1b", ":", "w", "q", "\r"});
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.err();

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[0], "line1");
    EXPECT_EQ(lines[4], "liAne5");
    EXPECT_EQ(lines[3], "Bline4");  // the wheel scrolled three lines
  }
}

}  // namespace
}  // namespace qel::session::testing
