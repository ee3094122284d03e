/*
 * Both functions ignore their arguments and touch no files: restore returns an empty list and
 * refresh returns at once.
 */
#include "desktop/recipes.h"

namespace qel::desktop::recipes {

std::vector<nlohmann::json> restore(const std::filesystem::path&, const std::filesystem::path&,
                                    const std::string&,
                                    const std::function<bool(const std::string&)>&) {
  return {};
}

void refresh(const std::filesystem::path&, const std::vector<LiveSession>&) {}

}  // namespace qel::desktop::recipes
