// Keys typed before a workspace view shows a page: which key presses are a terminal's, when they
// are held, and the script that hands them over (run through node with the page's own module,
// so that the bytes a terminal gets are checked from the key presses on).
#include "app/logic/keys_ahead.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/logic/tests/run_node.h"

namespace qel::app {
namespace {

KeyPress press(std::string_view name, std::string_view text = "", bool ctrl = false,
               bool alt = false, bool shift = false) {
  return KeyPress{name, text, ctrl, alt, shift, false};
}

TEST(AppKeysAhead, KeyPressesAsThePageNamesThem) {
  struct Case {
    KeyPress press;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {press("a", "a"), "a"},
      {press("A", "A", false, false, true), "A"},
      {press("eacute", "\xc3\xa9"), "\xc3\xa9"},
      {press("space", " "), " "},
      {press("Return", "\r"), "Enter"},
      {press("KP_Enter", "\r"), "Enter"},
      {press("BackSpace", "\b"), "Backspace"},
      {press("ISO_Left_Tab", "", false, false, true), "Tab"},
      {press("Prior"), "PageUp"},
      {press("Next"), "PageDown"},
      {press("KP_Left"), "ArrowLeft"},
      {press("F7"), "F7"},
      {press("c", "c", true), "c"},
      // Nothing a terminal takes: modifiers alone, dead keys, control characters without a
      // name, and the application's own Ctrl+Shift commands.
      {press("Shift_L"), std::nullopt},
      {press("dead_acute"), std::nullopt},
      {press("Q", "Q", true, false, true), std::nullopt},
      {press("odd", "\x7f"), std::nullopt},
      {press("odd", "\xc2\x85"), std::nullopt},
      {press("odd", "ab"), std::nullopt},
      {press("odd", "\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto key = typed_key(c.press);
    EXPECT_EQ(key ? std::optional<std::string>(key->key) : std::nullopt, c.key) << c.press.name;
  }
  const auto alt = typed_key(press("b", "b", false, true));
  ASSERT_TRUE(alt);
  EXPECT_TRUE(alt->alt);
  EXPECT_FALSE(alt->ctrl);
}

TEST(AppKeysAhead, HeldFromTheFirstShowingUntilThePageAsks) {
  KeysAhead keys;
  EXPECT_TRUE(keys.holding());
  EXPECT_TRUE(keys.typed({"a"}));
  keys.page_loading();
  EXPECT_TRUE(keys.typed({"b"}));  // a load that has just begun keeps what came before it
  EXPECT_TRUE(keys.typed({"c"}));
  const auto script = keys.page_asks();
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            R"(window.qelTypedAhead&&window.qelTypedAhead({"keys":[)"
            R"({"alt":false,"ctrl":false,"key":"a","meta":false,"shift":false},)"
            R"({"alt":false,"ctrl":false,"key":"b","meta":false,"shift":false},)"
            R"({"alt":false,"ctrl":false,"key":"c","meta":false,"shift":false}],"lost":0}))");
  EXPECT_FALSE(keys.holding());
  EXPECT_FALSE(keys.typed({"d"}));  // the page's own from now on
  EXPECT_FALSE(keys.page_asks());   // asked twice: nothing more to hand
  // A new load, or a page whose process ended, holds again; a page that asks with nothing
  // typed gets no script.
  keys.page_loading();
  EXPECT_TRUE(keys.holding());
  EXPECT_FALSE(keys.page_asks());
  EXPECT_FALSE(keys.holding());
}

TEST(AppKeysAhead, PastTheLimitEveryHeldKeyIsLostNeverAPart) {
  KeysAhead keys;
  for (std::size_t i = 0; i < KEYS_AHEAD_LIMIT; ++i) EXPECT_TRUE(keys.typed({"x"}));
  EXPECT_TRUE(keys.typed({"y"}));
  EXPECT_TRUE(keys.typed({"z"}));
  const auto script = keys.page_asks();
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "window.qelTypedAhead&&window.qelTypedAhead({\"keys\":[],\"lost\":" +
                         std::to_string(KEYS_AHEAD_LIMIT + 2) + ",\"why\":\"too-many\"})");
}

TEST(AppKeysAhead, APasteKeepsItsPlaceAndTheKeysWaitForItsText) {
  const std::string before = R"(window.qelTypedAhead&&window.qelTypedAhead({"keys":[)";
  const std::string a = R"({"alt":false,"ctrl":false,"key":"a","meta":false,"shift":false})";
  const std::string b = R"({"alt":false,"ctrl":false,"key":"b","meta":false,"shift":false})";
  // The page asks before the clipboard answers: keys typed meanwhile are held behind the paste.
  KeysAhead keys;
  keys.typed({"a"});
  const auto paste = keys.paste_begins();
  ASSERT_TRUE(paste);
  EXPECT_FALSE(keys.page_asks());
  EXPECT_TRUE(keys.holding());
  EXPECT_TRUE(keys.typed({"b"}));
  EXPECT_EQ(keys.pasted(*paste, "one\ntwo"),
            before + a + R"(,{"paste":"one\ntwo"},)" + b + R"(],"lost":0}))");
  EXPECT_FALSE(keys.holding());
  EXPECT_FALSE(keys.paste_begins());  // the page's own paste from now on
  // The clipboard answers first: the page gets it when it asks.
  KeysAhead early;
  const auto first = early.paste_begins();
  EXPECT_FALSE(early.pasted(*first, "t"));
  EXPECT_EQ(early.page_asks(), before + R"({"paste":"t"}],"lost":0}))");
  // A clipboard without text: every held key is lost with the paste, never a part.
  KeysAhead failed;
  failed.typed({"a"});
  const auto lost = failed.paste_begins();
  failed.typed({"b"});
  EXPECT_FALSE(failed.page_asks());
  EXPECT_EQ(failed.pasted(*lost, std::nullopt), before + R"(],"lost":3,"why":"no-text"}))");
  // A clipboard that does not answer in time: the page is told so.
  KeysAhead silent;
  const auto unanswered = silent.paste_begins();
  silent.typed({"a"});
  EXPECT_FALSE(silent.page_asks());
  EXPECT_EQ(silent.pasted(*unanswered, std::nullopt, KeysLost::no_answer),
            before + R"(],"lost":2,"why":"no-answer"}))");
}

// The script evaluated where the page's module has caught keys; prints the bytes its terminal
// would get, as a JSON array.
std::string bytes_through_the_page(const std::string& script) {
  return run_in_node(
      "globalThis.window = { addEventListener() {} };\n"
      "const { catchKeysAhead } = await import('" QEL_SOURCE_DIR
      "/web/js/keys-ahead.js');\n"
      "const ahead = catchKeysAhead();\n" +
          script +
          ";\n"
          "const { bytes, dropped } = ahead.release();\n"
          "process.stdout.write(JSON.stringify([...bytes]) + ' ' + dropped);\n",
      ".mjs");
}

TEST(AppKeysAhead, ThePageSendsWhatWasTyped) {
  KeysAhead keys;
  for (const auto& p : {press("e", "e"), press("c", "c"), press("h", "h"), press("o", "o"),
                        press("space", " "), press("eacute", "\xc3\xa9"), press("Return", "\r"),
                        press("Up"), press("u", "u", true), press("BackSpace", "\b")})
    keys.typed(*typed_key(p));
  EXPECT_EQ(bytes_through_the_page(*keys.page_asks()),
            "[101,99,104,111,32,195,169,13,27,91,65,21,127] 0");
  KeysAhead pasting;
  pasting.typed(*typed_key(press("e", "e")));
  pasting.pasted(*pasting.paste_begins(), "cho x\n");
  EXPECT_EQ(bytes_through_the_page(*pasting.page_asks()), "[101,99,104,111,32,120,13] 0");
  KeysAhead overflowing;
  for (std::size_t i = 0; i <= KEYS_AHEAD_LIMIT; ++i) overflowing.typed({"x"});
  EXPECT_EQ(bytes_through_the_page(*overflowing.page_asks()),
            "[] " + std::to_string(KEYS_AHEAD_LIMIT + 1));
}

}  // namespace
}  // namespace qel::app
