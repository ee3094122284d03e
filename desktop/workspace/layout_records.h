#pragma once
// The records of a layout change as the client sends them: `Mutation`, tagged by "action",
// with its `Tile` and the tile's `Scope`, tagged by "kind". Reading refuses repeated, unknown
// and missing keys and values of the wrong kind; the rules on the values (`token`,
// `Tile::valid`) are applied by the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/workspace/strict_document.h"
#include "protocol/result.h"

namespace qel::desktop::workspace_layout {

using workspace::Document;

// Not empty, at most `max` bytes, each an ASCII letter, digit, "_" or "-".
bool token(std::string_view text, std::size_t max);

inline constexpr std::size_t TILE_ID_MAX = 80;
inline constexpr std::size_t DEVICE_NAME_MAX = 120;

struct Scope {
  std::optional<std::string> room;  // none: the whole workspace ("global")
};

struct Tile {
  std::string id;
  std::string type;
  Scope scope;

  // The id passes `token` with 80; the type is one of the eight tile types; a room scope
  // names a valid room and goes with "river", "state" or "tasks" only.
  bool valid() const;
  // {"id", "type", "scope"} as stored.
  Document to_document() const;
};

struct PutTile {
  Tile tile;
};
struct RemoveTile {
  std::string id;
};
struct PutLayout {
  std::string device;
  Document layout;
  std::uint64_t expected_revision = 0;
};

using Mutation = std::variant<PutTile, RemoveTile, PutLayout>;

Result<Mutation> decode_mutation(std::string_view text);

}  // namespace qel::desktop::workspace_layout
