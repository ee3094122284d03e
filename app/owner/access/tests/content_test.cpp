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

}  // namespace
}  // namespace qel::app::owner::access
