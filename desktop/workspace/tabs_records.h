#pragma once
// The records of the tabs store: `Tab` (device, id), `Snapshot` (revision, tabs) and the
// change `Mutation` (action, device, id). Each is an object with exactly its keys, or an array
// of its values in that order; the two forms may be mixed. The store writes objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/workspace/strict_document.h"
#include "protocol/result.h"

namespace qel::desktop::workspace_tabs {

using workspace::Document;

// Exactly 32 ASCII hexadecimal digits, either case.
bool hex_id(std::string_view text);

struct Tab {
  std::string device;
  std::string id;

  // Device 1 to 32 ASCII letters, digits or "-"; an id of "s_" and 32 hex digits for a device
  // beginning "external-", of 32 hex digits for any other.
  bool valid() const;
  bool operator==(const Tab&) const = default;
};

struct Snapshot {
  std::uint64_t revision = 0;
  std::vector<Tab> tabs;
};

enum class Action { open, close };

struct Mutation {
  Action action = Action::open;
  Tab tab;
};

Result<Snapshot> decode_snapshot(std::string_view text);
Result<Mutation> decode_mutation(std::string_view text);

// {"revision":..,"tabs":[{"device":..,"id":..},..]} in that key order.
Document to_document(const Snapshot& snapshot);

}  // namespace qel::desktop::workspace_tabs
