/*
 * Turns list, detail and action elements into text keys and matches the keys on screen with those
 * of the next redraw, which tells the view which widgets it can reuse. Functions and enabled
 * states stay out of the keys, so the caller has to set them again on whatever it keeps.
 */
#include "app/owner/access/content.h"

#include <map>

namespace qel::app::owner::access {

std::string list_key(const ListItem& item) {
  if (const auto* line = std::get_if<TextLine>(&item))
    return "text\n" + std::to_string(line->size) + (line->semibold ? " semibold\n" : "\n") +
           line->text;
  const auto& entry = std::get<ListEntry>(item);
  return "entry\n" + entry.identifier + "\n" + entry.title;
}

std::vector<std::optional<std::size_t>> kept_rows(const std::vector<std::string>& shown,
                                                  const std::vector<std::string>& next) {
  // Shown rows not yet taken. A match is erased at once, so duplicates pair off one to one: shown
  // {a, a} with next {a, a, b} gives the two indexes of a, then none for b.
  std::multimap<std::string, std::size_t> free;
  for (std::size_t index = 0; index < shown.size(); ++index)
    if (!shown[index].empty()) free.emplace(shown[index], index);
  std::vector<std::optional<std::size_t>> kept;
  kept.reserve(next.size());
  for (const auto& key : next) {
    const auto found = key.empty() ? free.end() : free.find(key);
    if (found == free.end()) {
      kept.emplace_back();
      continue;
    }
    kept.emplace_back(found->second);
    free.erase(found);
  }
  return kept;
}

std::vector<std::optional<std::size_t>> kept_rows(const std::vector<std::string>& shown,
                                                  const std::vector<ListItem>& next) {
  std::vector<std::string> keys;
  keys.reserve(next.size());
  for (const auto& item : next) keys.push_back(list_key(item));
  return kept_rows(shown, keys);
}

std::string detail_key(const DetailItem& item) {
  if (const auto* line = std::get_if<TextLine>(&item)) return list_key(*line);
  return {};
}

std::string action_key(const ActionButton& action) {
  return "action\n" + action.identifier + "\n" + action.title + (action.allow ? "\nallow" : "");
}

}  // namespace qel::app::owner::access
