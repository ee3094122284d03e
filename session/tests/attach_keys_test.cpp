// Raw terminal input decoded into key presses, and key presses encoded for the session.
#include <gtest/gtest.h>

#include "session/keys.h"

namespace qel::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Everything the bytes decode to, re-encoded, with the input quiet at the end.
Bytes typed(std::string_view raw, bool bracketed_paste = false) {
  KeyDecoder decoder;
  decoder.feed(raw);
  Bytes sent;
  while (auto event = decoder.next(true)) {
    Bytes bytes;
    if (auto* key = std::get_if<KeyPress>(&*event)) bytes = encode_key(*key);
    if (auto* paste = std::get_if<Paste>(&*event)) bytes = encode_paste(*paste, bracketed_paste);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  return sent;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(AttachKeys, EncodesKeysAsTheSessionExpects) {
  struct Case {
    KeyPress key;
    Bytes sent;
  };
  std::vector<Case> cases = {
      {{KeyCode::character, U'c', true, false}, {0x03}},
      {{KeyCode::character, U'x', false, true}, {0x1B, 'x'}},
      {{KeyCode::character, U'é', true, false}, bytes("é")},
      {{KeyCode::character, U'é', false, true}, bytes("\x1bé")},
      {{KeyCode::character, U'x', true, true}, {0x1B, 0x18}},
      {{KeyCode::character, U'€', false, false}, bytes("€")},
      {{KeyCode::backspace}, {0x7F}},
      {{KeyCode::enter}, {0x0D}},
      {{KeyCode::tab}, {0x09}},
      {{KeyCode::escape}, {0x1B}},
      {{KeyCode::backspace, 0, false, true}, {0x1B, 0x7F}},
      {{KeyCode::enter, 0, false, true}, {0x1B, 0x0D}},
      {{KeyCode::right}, bytes("\x1b[C")},
      {{KeyCode::up}, bytes("\x1b[A")},
      {{KeyCode::other}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_key(c.key), c.sent)
        << static_cast<int>(c.key.code) << " " << static_cast<std::uint32_t>(c.key.character);
  }
  EXPECT_TRUE(is_detach_key({KeyCode::character, U']', true, false}));
  EXPECT_FALSE(is_detach_key({KeyCode::character, U']', false, false}));
}

// Each key as xterm sends it with the cursor keys in normal and in application mode; the
// decoder reads both forms back as the key.
TEST(AttachKeys, EditingFunctionAndModifiedKeysAreSentAsXtermSendsThem) {
  struct Case {
    KeyPress key;
    std::string normal;
    std::string application;
  };
  auto with = [](KeyCode code, bool shift, bool alt, bool control) {
    KeyPress key{code};
    key.shift = shift;
    key.alt = alt;
    key.control = control;
    return key;
  };
  std::vector<Case> cases = {
      {{KeyCode::up}, "\x1b[A", "\x1bOA"},
      {{KeyCode::left}, "\x1b[D", "\x1bOD"},
      {{KeyCode::home}, "\x1b[H", "\x1bOH"},
      {{KeyCode::end}, "\x1b[F", "\x1bOF"},
      {{KeyCode::insert}, "\x1b[2~", "\x1b[2~"},
      {{KeyCode::delete_key}, "\x1b[3~", "\x1b[3~"},
      {{KeyCode::page_up}, "\x1b[5~", "\x1b[5~"},
      {{KeyCode::page_down}, "\x1b[6~", "\x1b[6~"},
      {{KeyCode::back_tab}, "\x1b[Z", "\x1b[Z"},
      {{KeyCode::f1}, "\x1bOP", "\x1bOP"},
      {{KeyCode::f4}, "\x1bOS", "\x1bOS"},
      {{KeyCode::f5}, "\x1b[15~", "\x1b[15~"},
      {{KeyCode::f6}, "\x1b[17~", "\x1b[17~"},
      {{KeyCode::f10}, "\x1b[21~", "\x1b[21~"},
      {{KeyCode::f11}, "\x1b[23~", "\x1b[23~"},
      {{KeyCode::f12}, "\x1b[24~", "\x1b[24~"},
      // With modifiers the sequence carries them, in either mode.
      {with(KeyCode::left, false, false, true), "\x1b[1;5D", "\x1b[1;5D"},
      {with(KeyCode::right, true, false, false), "\x1b[1;2C", "\x1b[1;2C"},
      {with(KeyCode::up, false, true, false), "\x1b[1;3A", "\x1b[1;3A"},
      {with(KeyCode::down, true, true, true), "\x1b[1;8B", "\x1b[1;8B"},
      {with(KeyCode::home, false, false, true), "\x1b[1;5H", "\x1b[1;5H"},
      {with(KeyCode::delete_key, false, false, true), "\x1b[3;5~", "\x1b[3;5~"},
      {with(KeyCode::page_down, true, false, false), "\x1b[6;2~", "\x1b[6;2~"},
      {with(KeyCode::f1, true, false, false), "\x1b[1;2P", "\x1b[1;2P"},
      {with(KeyCode::f12, false, false, true), "\x1b[24;5~", "\x1b[24;5~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.normal);
    EXPECT_EQ(encode_key(c.key, CursorKeys::normal), bytes(c.normal));
    EXPECT_EQ(encode_key(c.key, CursorKeys::application), bytes(c.application));
    for (const auto& raw : {c.normal, c.application}) {
      KeyDecoder decoder;
      decoder.feed(raw);
      auto event = decoder.next(false);
      ASSERT_TRUE(event);
      EXPECT_EQ(std::get<KeyPress>(*event), c.key) << raw;
      EXPECT_FALSE(decoder.has_pending());
    }
  }
}

// Other terminals' forms of the same keys reach the session as xterm's.
TEST(AttachKeys, OtherTerminalsFormsOfTheKeysAreSentAsXtermsForms) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "\x1b[H\x1b[F\x1b[H\x1b[F"},
      {"\x1b[11~\x1b[14~", "\x1bOP\x1bOS"},
      {"\x1b[1;5A\x1b[1;9C", "\x1b[1;5A\x1b[1;3C"},
      // ESC before a key is Alt, also before the keys that send one byte.
      {"\x1b\x7f\x1b\r\x1b\x03", "\x1b\x7f\x1b\r\x1b\x03"},
      // The keypad's keys in application mode go as they came (only a session that asked for
      // that mode gets them); keys this does not know send nothing: F13 and later.
      {"\x1bOq\x1bOM\x1bOk", "\x1bOq\x1bOM\x1bOk"},
      {"\x1b[25~\x1b[1;5X\x1bOa", ""},
  };
  for (const auto& [raw, sent] : cases) EXPECT_EQ(typed(raw), bytes(sent)) << raw;
}

TEST(AttachKeys, RawInputReachesTheSessionAsTyped) {
  struct Case {
    std::string raw;
    Bytes sent;
  };
  std::vector<Case> cases = {
      {"hello", bytes("hello")},
      {"\x03\x08\x0a\x0d\x09\x7f", {0x03, 0x08, 0x0A, 0x0D, 0x09, 0x7F}},
      {std::string("\x00\x1c\x1e\x1f", 4), {0x00, 0x1C, 0x1E, 0x1F}},
      {"\x1bx", bytes("\x1bx")},
      {"\x1b", {0x1B}},
      {"\x1b\x1b", {0x1B, 0x1B}},
      {"ü€😀", bytes("ü€😀")},
      // Focus and mouse reports are not keys; a paste is its text, in its place among the keys,
      // its escape sequences and control bytes passed unchanged.
      {"\x1b[I\x1b[O\x1b[<0;3;4M\x1b[M abc", bytes("c")},
      {"a\x1b[200~pasted\x1b[A\r\x1b[201~b", bytes("apasted\x1b[A\rb")},
      // A sequence with intermediate bytes is no paste mark, and what follows it is keys.
      {"\x1b[200%~ab", bytes("ab")},
      // A stray byte that starts no UTF-8 sequence is dropped.
      {"a\xffz", bytes("az")},
  };
  for (const auto& c : cases) EXPECT_EQ(typed(c.raw), c.sent) << c.raw;
}

TEST(AttachKeys, ControlRightBracketIsTheDetachKey) {
  KeyDecoder decoder;
  decoder.feed("\x1d");
  auto event = decoder.next(false);
  ASSERT_TRUE(event);
  auto* key = std::get_if<KeyPress>(&*event);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(is_detach_key(*key));
}

TEST(AttachKeys, SequencesSplitAcrossReadsWaitForTheirRest) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_FALSE(decoder.next(false));  // perhaps the start of a sequence
  decoder.feed("[");
  EXPECT_FALSE(decoder.next(false));
  decoder.feed("A\xc3");
  auto up = decoder.next(false);
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<KeyPress>(*up).code, KeyCode::up);
  EXPECT_FALSE(decoder.next(false));  // half a character
  decoder.feed("\xa9");
  auto e_acute = decoder.next(false);
  ASSERT_TRUE(e_acute);
  EXPECT_EQ(std::get<KeyPress>(*e_acute).character, U'é');

  // A paste split anywhere, its end marker included, is still one event and no keys.
  decoder.feed("\x1b[200~abc\x1b[20");
  EXPECT_FALSE(decoder.next(false));
  decoder.feed("1~q");
  auto paste = decoder.next(false);
  ASSERT_TRUE(paste);
  EXPECT_EQ(std::get<Paste>(*paste), (Paste{"abc", true, true}));
  auto q = decoder.next(false);
  ASSERT_TRUE(q);
  EXPECT_EQ(std::get<KeyPress>(*q).character, U'q');

  // Quiet input ends the wait: ESC [ alone was Alt-[.
  decoder.feed("\x1b[");
  EXPECT_FALSE(decoder.next(false));
  auto alt_bracket = decoder.next(true);
  ASSERT_TRUE(alt_bracket);
  EXPECT_EQ(std::get<KeyPress>(*alt_bracket), (KeyPress{KeyCode::character, U'[', false, true}));
  EXPECT_FALSE(decoder.has_pending());
}

TEST(AttachKeys, APasteIsSentWrappedWhenTheSessionAskedAndLongOnesInPieces) {
  EXPECT_EQ(typed("a\x1b[200~x\ry\x1b[201~b", true), bytes("a\x1b[200~x\ry\x1b[201~b"));

  // A long paste whose end has not come yet goes out in pieces, the marks on the first and the
  // last; an end mark split across reads is kept back whole.
  std::string text(20000, 'p');
  KeyDecoder decoder;
  decoder.feed("\x1b[200~" + text + "\x1b[2");
  std::string sent;
  std::vector<Paste> pieces;
  while (auto event = decoder.next(false)) pieces.push_back(std::get<Paste>(*event));
  decoder.feed("01~");
  while (auto event = decoder.next(false)) pieces.push_back(std::get<Paste>(*event));
  ASSERT_GE(pieces.size(), 2u);
  for (const auto& piece : pieces) {
    auto bytes = encode_paste(piece, true);
    sent.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(sent, "\x1b[200~" + text + "\x1b[201~");
  EXPECT_TRUE(pieces.front().begins && !pieces.front().ends);
  EXPECT_TRUE(pieces.back().ends);
  EXPECT_FALSE(decoder.has_pending());
}

}  // namespace
}  // namespace qel::session
