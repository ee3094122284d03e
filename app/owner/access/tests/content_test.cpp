// Which widgets of the Access list are kept when it is shown again: every item whose text,
// identifier or title is unchanged, wherever it moved; only changed items get new ones.
#include "app/owner/access/content.h"

#include <gtest/gtest.h>

namespace qel::app::owner::access {
namespace {

std::vector<std::string> keys(const std::vector<ListItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(list_key(item));
  return out;
}

TEST(AccessListRows, UnchangedItemsKeepTheirWidgets) {
  const auto entry = [](const std::string& id, const std::string& title) {
    return ListItem{ListEntry{title, "access-request-" + id, [] {}}};
  };
  const std::vector<ListItem> shown = {TextLine{"REQUESTS", 11, true}, entry("a", "Agent a"),
                                       entry("b", "Agent b"), TextLine{"SESSIONS", 11, true},
                                       TextLine{"No active access sessions."}};
  using Kept = std::vector<std::optional<std::size_t>>;
  struct Case {
    const char* name;
    std::vector<ListItem> next;
    Kept kept;
  } cases[] = {
      {"the same list", shown, {0, 1, 2, 3, 4}},
      {"a title changed",
       {shown[0], entry("a", "Agent A"), shown[2], shown[3], shown[4]},
       {0, std::nullopt, 2, 3, 4}},
      {"an entry added in front and one gone",
       {shown[0], entry("c", "Agent c"), shown[2], shown[3], shown[4]},
       {0, std::nullopt, 2, 3, 4}},
      {"entries moved", {shown[0], shown[2], shown[1], shown[3], shown[4]}, {0, 2, 1, 3, 4}},
      {"a text of another size is another text",
       {TextLine{"REQUESTS", 13, false}, shown[3]},
       {std::nullopt, 3}},
      {"a repeated item keeps one widget once", {shown[1], shown[1]}, {1, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(keys(shown), c.next), c.kept) << c.name;
}

// The selected session redrawn by a refresh: its unchanged lines and its buttons keep their
// widgets (a click on them is not lost); the remaining time's new text gets a new label; the
// form's controls are always built anew.
TEST(AccessDetailRows, UnchangedLinesAndButtonsKeepTheirWidgets) {
  const auto session = [](const std::string& remaining) {
    Detail detail;
    detail.items = {TextLine{"Agent s1", 25, true}, TextLine{"Running", 16, true}, TextLine{remaining},
                    TextLine{"https://a.example"}};
    detail.actions = {ActionButton{"Pause", "access-pause-resume", true, false, [] {}},
                      ActionButton{"End access", "access-end", true, false, [] {}}};
    return detail;
  };
  const auto item_keys = [](const Detail& detail) {
    std::vector<std::string> keys;
    for (const auto& item : detail.items) keys.push_back(detail_key(item));
    return keys;
  };
  const auto action_keys = [](const Detail& detail) {
    std::vector<std::string> keys;
    for (const auto& action : detail.actions) keys.push_back(action_key(action));
    return keys;
  };
  using Kept = std::vector<std::optional<std::size_t>>;
  const Detail shown = session("2h 0m remaining");
  const Detail later = session("1h 59m remaining");
  EXPECT_EQ(kept_rows(item_keys(shown), item_keys(later)), (Kept{0, 1, std::nullopt, 3}));
  EXPECT_EQ(kept_rows(action_keys(shown), action_keys(later)), (Kept{0, 1}));

  // Paused: "Resume" is another button under the same identifier.
  Detail paused = later;
  paused.actions[0].title = "Resume";
  EXPECT_EQ(kept_rows(action_keys(shown), action_keys(paused)), (Kept{std::nullopt, 1}));

  // A request's form: its controls carry the owner's choices and are never kept.
  const std::vector<DetailItem> form = {CheckBox{"https://a.example", "access-target-t-a", true, true, {}},
                                        DurationControl{}, EndPicker{}};
  std::vector<std::string> form_keys;
  for (const auto& item : form) form_keys.push_back(detail_key(item));
  EXPECT_EQ(kept_rows(form_keys, form_keys), (Kept{std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace qel::app::owner::access
