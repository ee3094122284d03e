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
                                                  const std::vector<ListItem>& next) {
  std::multimap<std::string, std::size_t> free;
  for (std::size_t index = 0; index < shown.size(); ++index) free.emplace(shown[index], index);
  std::vector<std::optional<std::size_t>> kept;
  kept.reserve(next.size());
  for (const auto& item : next) {
    const auto found = free.find(list_key(item));
    if (found == free.end()) {
      kept.emplace_back();
      continue;
    }
    kept.emplace_back(found->second);
    free.erase(found);
  }
  return kept;
}

}  // namespace qel::app::owner::access
