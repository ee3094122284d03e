/*
 * Reads JSON text into an ordered tree and offers small checks for walking it. parse_strict feeds
 * the parser's events to a builder that keeps a stack of the containers still open, puts each
 * value under the top one and stops at the first refusal, whose message becomes the error. The
 * helpers expect such a tree: as_u64 relies on the number kinds the parser assigned, while
 * expect_keys and string_member turn a wrong shape into an error message.
 */
#include "desktop/workspace/strict_document.h"

#include <unordered_set>
#include <vector>

namespace qel::desktop::workspace {
namespace {

// Builds the tree from parser events; refuses repeated keys and deep nesting.
class StrictBuilder : public nlohmann::json_sax<Document> {
 public:
  bool null() override { return put(Document(nullptr)); }
  bool boolean(bool value) override { return put(Document(value)); }
  bool number_integer(number_integer_t value) override { return put(Document(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Document(value)); }
  bool number_float(number_float_t value, const string_t&) override {
    return put(Document(value));
  }
  bool string(string_t& value) override { return put(Document(std::move(value))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Document::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Document::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Open& object = open_.back();
    // Small objects are searched directly; larger ones keep a set of their keys.
    if (object.keys.empty() && object.value->size() < 16) {
      if (object.value->contains(key)) return refuse("duplicate field `" + key + "`");
    } else {
      // Reached first with the 17th key: the 16 stored ones are copied into the set, and from then
      // on the set alone decides.
      if (object.keys.empty()) {
        for (auto& item : object.value->items()) object.keys.insert(item.key());
      }
      if (!object.keys.insert(key).second) return refuse("duplicate field `" + key + "`");
    }
    // Moved last, since the messages and the set above still need the text.
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return refuse(error.what());
  }

  std::optional<std::string> error;
  Document root;

 private:
  struct Open {
    Document* value;
    std::unordered_set<std::string> keys;
  };

  bool refuse(std::string message) {
    // The first message is kept; returning false makes the parser stop.
    if (!error) error = std::move(message);
    return false;
  }

  // Places a value where the parser is: the root, the next element or the pending key.
  Document* place(Document value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Document& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // One pending key is enough for all levels: a nested container is placed under it before its
    // own keys arrive and overwrite it.
    Document& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Document value) {
    place(std::move(value));
    return true;
  }

  bool open(Document empty) {
    // 512 open containers are allowed; the 513th is refused.
    if (open_.size() >= MAX_NESTING) return refuse("nesting too deep");
    // place runs before the push, while the parent is still on top. The stored pointer stays good
    // because an open container is the last child of its parent, which gains no other child until
    // close pops this one.
    open_.push_back(Open{place(std::move(empty)), {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  std::string key_;
};

std::string kind_of(const Document& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

}  // namespace

Result<Document> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool parsed = false;
  try {
    parsed = Document::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (!parsed) return fail(builder.error.value_or("invalid JSON"));
  // The root is a member, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

std::optional<std::uint64_t> as_u64(const Document& value) {
  // A whole number above 18446744073709551615 arrives as a floating-point one and so gives
  // nothing, instead of wrapping.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

Status expect_keys(const Document& object, std::initializer_list<std::string_view> allowed,
                   std::initializer_list<std::string_view> required) {
  // Unknown keys are reported before missing ones.
  for (auto& item : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || item.key() == name;
    if (!known) {
      std::string expected;
      for (std::string_view name : allowed) {
        expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
      }
      return fail("unknown field `" + item.key() + "`, expected " + expected);
    }
  }
  for (std::string_view name : required) {
    if (!object.contains(name)) return fail("missing field `" + std::string(name) + "`");
  }
  return {};
}

Result<std::string> string_member(const Document& object, std::string_view key) {
  // find also returns the end when it is called on something other than an object, so that case
  // reads as a missing field.
  auto found = object.find(key);
  if (found == object.end()) return fail("missing field `" + std::string(key) + "`");
  if (!found->is_string()) {
    return fail("invalid type: " + kind_of(*found) + ", expected a string");
  }
  return found->get<std::string>();
}

nlohmann::json byte_ordered(const Document& value) {
  // The sorted map of nlohmann::json orders the keys on the way in.
  return nlohmann::json(value);
}

}  // namespace qel::desktop::workspace
