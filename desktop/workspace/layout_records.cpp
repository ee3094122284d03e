/*
 * Turns the text of a layout change into one of three typed records and holds the value rules for
 * tiles. The text is parsed strictly, then the "action" tag picks a branch, which checks its key
 * set before it reads members. The first failure is returned as the result. Decoding settles the
 * shape only, so a decoded record can still be refused when the store applies it.
 */
#include "desktop/workspace/layout_records.h"

#include <algorithm>
#include <array>

#include "desktop/agents/room_name.h"

namespace qel::desktop::workspace_layout {
namespace {

using workspace::as_u64;
using workspace::expect_keys;
using workspace::string_member;

constexpr std::array<std::string_view, 8> TILE_TYPES = {
    "river", "state", "tasks", "bridge", "needs", "code", "resources", "terminal"};
// Each name here must also be in TILE_TYPES, because Tile::valid tests that list first.
constexpr std::array<std::string_view, 3> ROOM_TILE_TYPES = {"river", "state", "tasks"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

Status expect_object(const Document& value, std::string_view what) {
  if (value.is_object()) return {};
  return fail("invalid type: expected " + std::string(what));
}

Result<Scope> decode_scope(const Document& value) {
  QEL_TRY(expect_object(value, "internally tagged enum Scope"));
  auto kind = string_member(value, "kind");
  if (!kind) return kind.error();
  if (*kind == "global") return Scope{};  // other keys of a global scope are ignored
  if (*kind != "room") {
    return fail("unknown variant `" + *kind + "`, expected `global` or `room`");
  }
  // "kind" is allowed but not listed as required, since it has already been read above. A room
  // scope refuses extra keys, unlike a global one.
  QEL_TRY(expect_keys(value, {"kind", "room"}, {"room"}));
  auto room = string_member(value, "room");
  if (!room) return room.error();
  return Scope{std::move(*room)};
}

// The type is taken as any string: "clock" decodes without error and is refused later by
// Tile::valid. The key check comes first so that at("scope") finds its member.
Result<Tile> decode_tile(const Document& value) {
  QEL_TRY(expect_object(value, "struct Tile"));
  QEL_TRY(expect_keys(value, {"id", "type", "scope"}, {"id", "type", "scope"}));
  Tile tile;
  auto id = string_member(value, "id");
  if (!id) return id.error();
  auto type = string_member(value, "type");
  if (!type) return type.error();
  auto scope = decode_scope(value.at("scope"));
  if (!scope) return scope.error();
  return Tile{std::move(*id), std::move(*type), std::move(*scope)};
}

}  // namespace

// The ranges are spelled out so that the result doesn't depend on the locale. Length counts bytes,
// and a byte of a non-ASCII character fails: "tile-1" passes, "tile 1" doesn't.
bool token(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool Tile::valid() const {
  if (!token(id, TILE_ID_MAX) || !one_of(TILE_TYPES, type)) return false;
  // Without a room, each of the eight types is accepted. With one, "terminal" fails even if the
  // room name is valid.
  if (!scope.room) return true;
  return decide::valid_room(*scope.room) && one_of(ROOM_TILE_TYPES, type);
}

Document Tile::to_document() const {
  Document scope_document = Document::object();
  scope_document["kind"] = scope.room ? "room" : "global";
  // "room" is left out for a global scope, matching what decode_scope expects to read back.
  if (scope.room) scope_document["room"] = *scope.room;
  Document tile = Document::object();
  tile["id"] = id;
  tile["type"] = type;
  tile["scope"] = std::move(scope_document);
  return tile;
}

Result<Mutation> decode_mutation(std::string_view text) {
  auto parsed = workspace::parse_strict(text);
  if (!parsed) return parsed.error();
  const Document& body = *parsed;
  QEL_TRY(expect_object(body, "internally tagged enum Mutation"));
  auto action = string_member(body, "action");
  if (!action) return action.error();
  if (*action == "put_tile") {
    QEL_TRY(expect_keys(body, {"action", "tile"}, {"tile"}));
    auto tile = decode_tile(body.at("tile"));
    if (!tile) return tile.error();
    return Mutation{PutTile{std::move(*tile)}};
  }
  if (*action == "remove_tile") {
    QEL_TRY(expect_keys(body, {"action", "id"}, {"id"}));
    auto id = string_member(body, "id");
    if (!id) return id.error();
    return Mutation{RemoveTile{std::move(*id)}};
  }
  if (*action == "put_layout") {
    QEL_TRY(expect_keys(body, {"action", "device", "layout", "expected_revision"},
                        {"device", "layout", "expected_revision"}));
    auto device = string_member(body, "device");
    if (!device) return device.error();
    auto expected = as_u64(body.at("expected_revision"));
    if (!expected) return fail("invalid type: expected u64 for `expected_revision`");
    // The layout is copied as whatever JSON value was sent; put_layout is where a non-object or an
    // oversized one is refused.
    return Mutation{PutLayout{std::move(*device), body.at("layout"), *expected}};
  }
  return fail("unknown variant `" + *action +
              "`, expected one of `put_tile`, `remove_tile`, `put_layout`");
}

}  // namespace qel::desktop::workspace_layout
