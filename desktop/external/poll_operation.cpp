// The poll-view request body, read strictly in one pass: the tag "op" first wherever it
// stands, then the variant's own keys. "open" ignores everything else.
#include <algorithm>
#include <array>

#include "desktop/external/poll.h"
#include "protocol/strict_json.h"

namespace qel::desktop::external_poll {
namespace {

namespace json = protocol::json;

// Anything outside this table is refused before shape_of runs; the order here is the order the
// error message lists.
constexpr std::array<std::string_view, 6> TAGS = {"open",         "read",
                                                  "send",         "close",
                                                  "take_control", "release_control"};

// The keys of each variant besides "op", and which of them are required.
struct Shape {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> required;
};

// send requires neither data nor control here; the rule that exactly one of them is given is kept
// later, by the route's send.
Shape shape_of(std::string_view tag) {
  if (tag == "read") return {{"view", "after"}, {"view", "after"}};
  if (tag == "send") return {{"view", "data", "control"}, {"view"}};
  if (tag == "take_control") return {{"view", "takeover"}, {"view", "takeover"}};
  return {{"view"}, {"view"}};  // close, release_control
}

// One set of slots for all variants. The defaults of after and takeover never reach an operation,
// because the variants that use them require those keys.
struct Fields {
  std::string view;
  std::uint64_t after = 0;
  bool takeover = false;
  std::optional<std::string> data;
  std::optional<nlohmann::json> control;
};

bool read_key(json::Reader& reader, std::string_view key, Fields& out) {
  if (key == "view") return json::read_value(reader, out.view);
  if (key == "after") return json::read_value(reader, out.after);
  if (key == "takeover") return json::read_value(reader, out.takeover);
  if (key == "data") return json::read_value(reader, out.data);
  // "control": any value; null is absent.
  const char* start = reader.mark().position;
  if (reader.read_null()) {
    out.control.reset();
    return true;
  }
  // read_null also returns false when the reader failed, so that is ruled out before skipping.
  if (reader.failed() || !reader.skip()) return false;
  std::string_view text(start, static_cast<std::size_t>(reader.mark().position - start));
  // With the last argument false, nlohmann reports bad text as a discarded value instead of
  // throwing.
  out.control = nlohmann::json::parse(text, nullptr, false);
  if (out.control->is_discarded()) return reader.refuse("invalid control value");
  return true;
}

}  // namespace

Result<Operation> decode_operation(std::string_view text) {
  json::Reader reader(text);
  if (!reader.begin_object("internally tagged enum", "Operation")) return reader.error();
  std::string tag;
  // The tag must be known before the other keys can be judged, and it may stand last. The loops
  // below still meet "op" in its place.
  if (!reader.find_tag("op", tag)) return reader.error();
  if (std::find(TAGS.begin(), TAGS.end(), tag) == TAGS.end()) {
    reader.refuse("unknown variant " + json::quoted(tag) + ", expected " +
                  json::name_list(TAGS.data(), TAGS.size()));
    return reader.error();
  }
  std::string_view key;
  if (tag == "open") {
    while (reader.next_key(key)) {
      if (!reader.skip()) return reader.error();
    }
    // next_key returns false at the end of the object and on an error alike; failed tells them
    // apart.
    if (reader.failed() || !reader.finish()) return reader.error();
    return Operation{Open{}};
  }
  const Shape shape = shape_of(tag);
  Fields fields;
  std::vector<std::string_view> seen;
  while (reader.next_key(key)) {
    if (key == "op") {  // read, and checked for repeats, by find_tag
      if (!reader.skip()) return reader.error();
      continue;
    }
    auto known = std::find(shape.keys.begin(), shape.keys.end(), key);
    if (known == shape.keys.end()) {
      std::vector<std::string_view> expected{"op"};
      expected.insert(expected.end(), shape.keys.begin(), shape.keys.end());
      reader.refuse("unknown field " + json::quoted(key) + ", expected " +
                    json::name_list(expected.data(), expected.size()));
      return reader.error();
    }
    if (std::find(seen.begin(), seen.end(), *known) != seen.end()) {
      reader.refuse("duplicate field " + json::quoted(key));
      return reader.error();
    }
    // Stores the name from shape, not key, which the next call of next_key overwrites.
    seen.push_back(*known);
    if (!read_key(reader, *known, fields)) return reader.error();
  }
  if (reader.failed()) return reader.error();
  // Missing keys are reported in the order of the list: a read with neither key names view.
  for (std::string_view required : shape.required) {
    if (std::find(seen.begin(), seen.end(), required) == seen.end()) {
      reader.refuse("missing field " + json::quoted(required));
      return reader.error();
    }
  }
  if (!reader.finish()) return reader.error();
  if (tag == "read") return Operation{Read{fields.view, fields.after}};
  if (tag == "send") {
    return Operation{Send{fields.view, std::move(fields.data), std::move(fields.control)}};
  }
  if (tag == "close") return Operation{Close{fields.view}};
  if (tag == "take_control") return Operation{TakeControl{fields.view, fields.takeover}};
  // Of the six tags only release_control is left here.
  return Operation{ReleaseControl{fields.view}};
}

}  // namespace qel::desktop::external_poll
