#pragma once
// The recipe `<id>.recipe.json`: how a session was started, in the format
// "qel.session.recipe.v1". The desktop service adds keys of its own and reads it back to
// restore sessions; `new` writes the base keys only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::string_view kRecipeSchema = "qel.session.recipe.v1";

// Compact JSON, keys in ascending byte order (command, cwd, id, schema, started_unix), no
// trailing newline. Text values must be valid UTF-8.
std::string recipe_json(const std::vector<std::string>& command,
                        const std::optional<std::string>& cwd, const std::string& id,
                        std::uint64_t started_unix);

// Writes the text to a new temporary file of mode 0600 beside the path and renames it over the
// path, holding the recipe's lock file (`<id>.recipe.lock`, which the desktop service's
// refresh takes too) for a bounded time: "recipe is held by another process" when it stays
// taken. A failure removes the temporary file.
Status write_recipe(const std::string& path, const std::string& text);

}  // namespace qel::session
