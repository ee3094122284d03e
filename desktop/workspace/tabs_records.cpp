/*
 * Converts the tab list and its change requests between JSON bytes and typed records. Both
 * decoders go through parse_strict and then fields, which hands back the values in declared order
 * whether a record was written as an object or an array; the first failure ends the decoding and
 * is returned. They check shape only: the rules on device names and ids are in Tab::valid, which
 * they do not call. to_document goes the other way and writes the object form.
 */
#include "desktop/workspace/tabs_records.h"

#include <algorithm>
#include <array>

namespace qel::desktop::workspace_tabs {
namespace {

using workspace::as_u64;

template <std::size_t N>
using Names = std::array<std::string_view, N>;

// The values of a record's keys in declared order, from its object or its array form.
template <std::size_t N>
Result<std::array<const Document*, N>> fields(const Document& value, std::string_view record,
                                              const Names<N>& names) {
  // The pointers lead into the given document, which must outlive them; one left null marks a key
  // that was not seen.
  std::array<const Document*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                  std::string(record) + " with " + std::to_string(N) + " elements");
    }
    // In array form the position stands for the name: ["local", id] reads as device, then id.
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return fail("invalid type: expected struct " + std::string(record));
  for (auto& item : value.items()) {
    auto known = std::find(names.begin(), names.end(), item.key());
    if (known == names.end()) return fail("unknown field `" + item.key() + "`");
    // Each slot is set once at most, as parse_strict has already refused repeated keys.
    out[known - names.begin()] = &item.value();
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!out[i]) return fail("missing field `" + std::string(names[i]) + "`");
  }
  return out;
}

Result<std::string> text(const Document& value) {
  if (!value.is_string()) return fail("invalid type: expected a string");
  return value.get<std::string>();
}

Result<Tab> decode_tab(const Document& value) {
  auto values = fields<2>(value, "Tab", {"device", "id"});
  if (!values) return values.error();
  auto device = text(*(*values)[0]);
  if (!device) return device.error();
  auto id = text(*(*values)[1]);
  if (!id) return id.error();
  return Tab{std::move(*device), std::move(*id)};
}

bool device_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool hex_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool Tab::valid() const {
  if (device.empty() || device.size() > 32) return false;
  if (!std::all_of(device.begin(), device.end(), device_byte)) return false;
  // Here a valid id has 34 bytes, s_ and 32 hex digits. The prefix test comes first because
  // substr(2) throws on an id shorter than two bytes.
  if (device.rfind("external-", 0) == 0) return id.rfind("s_", 0) == 0 && hex_id(id.substr(2));
  return hex_id(id);
}

Result<Snapshot> decode_snapshot(std::string_view bytes) {
  auto parsed = workspace::parse_strict(bytes);
  if (!parsed) return parsed.error();
  auto values = fields<2>(*parsed, "Snapshot", {"revision", "tabs"});
  if (!values) return values.error();
  Snapshot snapshot;
  // 1.0, -1 and "1" all fail here; only a plain unsigned integer is a revision.
  auto revision = as_u64(*(*values)[0]);
  if (!revision) return fail("invalid type: expected u64");
  snapshot.revision = *revision;
  const Document& tabs = *(*values)[1];
  if (!tabs.is_array()) return fail("invalid type: expected a sequence");
  for (const Document& tab : tabs) {
    auto decoded = decode_tab(tab);
    if (!decoded) return decoded.error();
    snapshot.tabs.push_back(std::move(*decoded));
  }
  return snapshot;
}

Result<Mutation> decode_mutation(std::string_view bytes) {
  auto parsed = workspace::parse_strict(bytes);
  if (!parsed) return parsed.error();
  auto values = fields<3>(*parsed, "Mutation", {"action", "device", "id"});
  if (!values) return values.error();
  // The action is judged before device and id, so an unknown one is the error reported even if
  // those are not strings.
  auto action = text(*(*values)[0]);
  if (!action) return action.error();
  Mutation mutation;
  if (*action == "open") {
    mutation.action = Action::open;
  } else if (*action == "close") {
    mutation.action = Action::close;
  } else {
    return fail("unknown variant `" + *action + "`, expected `open` or `close`");
  }
  auto device = text(*(*values)[1]);
  if (!device) return device.error();
  auto id = text(*(*values)[2]);
  if (!id) return id.error();
  mutation.tab = Tab{std::move(*device), std::move(*id)};
  return mutation;
}

Document to_document(const Snapshot& snapshot) {
  Document tabs = Document::array();
  for (const Tab& tab : snapshot.tabs) {
    Document entry = Document::object();
    entry["device"] = tab.device;
    entry["id"] = tab.id;
    tabs.push_back(std::move(entry));
  }
  // Keys come out in the order they are set, so revision precedes tabs; the names are those
  // decode_snapshot asks for, which lets it read the result back.
  Document document = Document::object();
  document["revision"] = snapshot.revision;
  document["tabs"] = std::move(tabs);
  return document;
}

}  // namespace qel::desktop::workspace_tabs
