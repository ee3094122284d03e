// Page dialogs: the admission checks and their order, the three-dialog limit, the answers and
// the alert's texts.
#include <gtest/gtest.h>

#include "app/browser/page_dialogs.h"
#include "app/logic/graphemes.h"

namespace qel::app::browser {
namespace {

DialogRequest admissible() { return {true, true, false, true, false}; }

TEST(AppBrowserDialogs, ThreeAdmittedThenBlockedUntilReset) {
  DialogPolicy policy;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit_dialog(admissible(), &policy)) << i;
  EXPECT_FALSE(admit_dialog(admissible(), &policy));
  EXPECT_EQ(policy.count, 3);
  policy = {};  // "Allow page dialogs again"
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit_dialog(admissible(), &policy)) << i;
  EXPECT_FALSE(admit_dialog(admissible(), &policy));

  DialogPolicy ticked{0, true};  // "Block more dialogs from this page"
  EXPECT_FALSE(admit_dialog(admissible(), &ticked));
  EXPECT_EQ(ticked.count, 0);
}

// Every failed check refuses, and a refusal never spends one of the tab's three dialogs.
TEST(AppBrowserDialogs, EachCheckRefusesWithoutCounting) {
  struct Case {
    const char* name;
    void (*spoil)(DialogRequest&);
  } cases[] = {
      {"selection out of range", [](DialogRequest& r) { r.selection_in_range = false; }},
      {"view in no window", [](DialogRequest& r) { r.view_in_window = false; }},
      {"window shows a dialog", [](DialogRequest& r) { r.window_busy = true; }},
      {"background tab", [](DialogRequest& r) { r.from_selected_live_view = false; }},
      {"hidden pane", [](DialogRequest& r) { r.pane_hidden = true; }},
  };
  for (const auto& c : cases) {
    DialogRequest request = admissible();
    c.spoil(request);
    DialogPolicy policy;
    EXPECT_FALSE(admit_dialog(request, &policy)) << c.name;
    EXPECT_EQ(policy.count, 0) << c.name;
  }
  EXPECT_FALSE(admit_dialog(admissible(), nullptr));
}

TEST(AppBrowserDialogs, AnswersOfTheButtons) {
  const DialogAnswer none{};
  for (DialogKind kind : {DialogKind::alert, DialogKind::confirm, DialogKind::prompt}) {
    EXPECT_EQ(default_answer(kind), none);
    EXPECT_EQ(answer_for(kind, 0, "typed"), none);   // "Cancel", Escape, closing
    EXPECT_EQ(answer_for(kind, -4, "typed"), none);  // the window closed
  }
  EXPECT_EQ(answer_for(DialogKind::confirm, 1, "typed"), (DialogAnswer{true, std::nullopt}));
  EXPECT_EQ(answer_for(DialogKind::prompt, 1, "typed"), (DialogAnswer{false, "typed"}));
  EXPECT_EQ(answer_for(DialogKind::prompt, 1, ""), (DialogAnswer{false, ""}));
  EXPECT_EQ(answer_for(DialogKind::alert, 1, "typed"), none);
}

TEST(AppBrowserDialogs, TitleIsThePageHostAndTheMessageKeeps4000Graphemes) {
  EXPECT_EQ(dialog_title("https://news.example.org:8443/a?b#c"), "news.example.org");
  EXPECT_EQ(dialog_title("about:blank"), "This page");
  EXPECT_EQ(dialog_title(""), "This page");

  EXPECT_EQ(dialog_text(std::string(10000, 'x')), std::string(4000, 'x'));
  // A family emoji is one grapheme of several code points: it is kept whole or not at all.
  std::string family;
  for (int i = 0; i < 4001; ++i) family += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string cut = dialog_text(family);
  EXPECT_EQ(grapheme_count(cut), 4000u);
  EXPECT_EQ(cut.size(), family.size() / 4001 * 4000);
  EXPECT_EQ(dialog_text("short"), "short");
}

}  // namespace
}  // namespace qel::app::browser
