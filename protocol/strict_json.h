#pragma once
// Strict JSON reading in one pass over the text, without a document tree. A record declares
// its fields; the reader refuses unknown, repeated and missing keys, values of the wrong kind,
// integers outside their width or written with a fraction, an exponent or a sign, and anything
// but whitespace after the value. The first refusal ends reading.
//
// A type takes part by specialising Record (a JSON object of named fields) or Tagged (a union
// written as one object whose tag key names the kind, beside the kind's own fields):
//
//   template <> struct json::Record<Point> {
//     static constexpr std::string_view name = "Point";
//     template <class Visit, class Self> static void fields(Visit& visit, Self& self) {
//       visit("x", self.x);
//       visit("label", self.label);  // std::optional<std::string>: null or missing = absent
//     }
//   };
//
//   json::Reader reader(text);
//   Point point;
//   if (!json::read_value(reader, point) || !reader.finish()) return reader.error();
//
// Field values may be bool, unsigned integers (std::uint8_t to std::uint64_t), std::string,
// std::vector<std::uint8_t> (an array of numbers 0..255), std::optional<T>, std::vector<T>,
// and other Records and Tagged unions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/result.h"

namespace qel::protocol::json {

template <class T>
struct Record;  // static name; static fields(visit, self)

// Tagged<std::variant<A, B>>: static name, static key ("type"), static tags (one per
// alternative, in order); every alternative has a Record.
template <class T>
struct Tagged;

// Passed as a third argument to visit: the writer leaves the key out when the optional is
// empty instead of writing null.
struct OmitWhenAbsent {};
inline constexpr OmitWhenAbsent omit_when_absent{};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }
  // The first refusal with its position: "missing field `after` at line 1 column 22".
  Error error() const;
  // Records a refusal at the current position; the first one wins. Always false.
  bool refuse(std::string message);

  // Leaf values; each refuses a value of another kind with "invalid type: ..., expected ...".
  bool read(bool& out);
  bool read(std::uint8_t& out) { return read_unsigned(out, "u8"); }
  bool read(std::uint16_t& out) { return read_unsigned(out, "u16"); }
  bool read(std::uint32_t& out) { return read_unsigned(out, "u32"); }
  bool read(std::uint64_t& out) { return read_unsigned(out, "u64"); }
  bool read(std::string& out);
  bool read(std::vector<std::uint8_t>& out);
  // Consumes a null and answers true; answers false, consuming nothing, for any other value.
  bool read_null();
  // Consumes any one value, checking its syntax.
  bool skip();
  // Only whitespace may follow the value: "trailing characters" otherwise.
  bool finish();

  // Containers. `expected` (and `name`, joined by a space) describe the value for a refusal:
  // begin_object("struct", "Request"). Iterate with next_key / next_element until they answer
  // false, then check failed().
  bool begin_object(std::string_view expected, std::string_view name = {});
  bool next_key(std::string_view& key);
  bool begin_array(std::string_view expected);
  bool next_element();

  // The tag of a union: a string ("invalid type: ..., expected variant identifier").
  bool read_tag(std::string& tag);
  // Positioned just inside an object: reads the tag under `key` wherever it stands among the
  // object's keys, then returns to where it was. Refuses a missing or repeated key.
  bool find_tag(std::string_view key, std::string& tag);

  struct Mark {
    const char* position;
    bool container_start;
  };
  Mark mark() const { return {p_, container_start_}; }
  void rewind(Mark mark) {
    p_ = mark.position;
    container_start_ = mark.container_start;
  }

 private:
  template <class T>
  bool read_unsigned(T& out, std::string_view expected) {
    std::uint64_t value = 0;
    if (!read_u64(value, std::numeric_limits<T>::max(), expected)) return false;
    out = static_cast<T>(value);
    return true;
  }
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  void skip_whitespace();
  bool wrong_type(std::string_view expected, std::string_view name = {});
  bool scan_number(const char*& q, bool& integer);
  bool literal(std::string_view word);
  bool parse_string(std::string_view& out, std::string& scratch);
  bool parse_escape(std::string& out);
  bool parse_key(std::string_view& key);
  bool next_item(char close);
  bool read_string(std::string& out, std::string_view expected);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* error_at_ = nullptr;
  bool failed_ = false;
  bool container_start_ = false;  // just after '{' or '[': no comma before the next item
  std::string message_;
  std::string key_scratch_;
  std::string string_scratch_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t count);
// A found key or tag quoted in a refusal, cut at a character boundary when very long.
std::string quoted(std::string_view text);

template <class T>
bool read_value(Reader& reader, T& value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept TaggedUnion = requires {
  Tagged<T>::tags;
};

// Reads the value of the field named `key` when the visited record declares it.
struct FieldReader {
  Reader& reader;
  std::string_view key;
  std::uint64_t& seen;
  std::size_t index = 0;
  bool matched = false;

  template <class T, class... Omit>
  void operator()(std::string_view name, T& member, Omit...) {
    const std::size_t here = index++;
    if (matched || name != key) return;
    matched = true;
    const std::uint64_t bit = std::uint64_t{1} << here;
    if (seen & bit) {
      reader.refuse("duplicate field " + json::quoted(key));
      return;
    }
    seen |= bit;
    read_value(reader, member);
  }
};

// Finds the first required field, in declared order, that was not seen.
struct MissingField {
  std::uint64_t seen;
  std::size_t index = 0;
  std::string_view missing;

  template <class T, class... Omit>
  void operator()(std::string_view name, const T&, Omit...) {
    const std::size_t here = index++;
    if (!missing.empty() || IsOptional<T>::value) return;
    if (!(seen & (std::uint64_t{1} << here))) missing = name;
  }
};

struct FieldNames {
  std::array<std::string_view, 64> names{};
  std::size_t count = 0;
  template <class T, class... Omit>
  void operator()(std::string_view name, const T&, Omit...) {
    names[count++] = name;
  }
};

std::string unknown_field(std::string_view key, const FieldNames& declared);

// Reads the keys of an object already begun, into a record. `tag_key` (when not empty) is
// the union's tag: skipped, but refused when repeated.
template <class T>
bool read_fields(Reader& reader, T& record, std::string_view tag_key, bool tag_seen) {
  std::uint64_t seen = 0;
  std::string_view key;
  while (reader.next_key(key)) {
    if (!tag_key.empty() && key == tag_key) {
      if (tag_seen) return reader.refuse("duplicate field " + json::quoted(key));
      tag_seen = true;
      if (!reader.skip()) return false;
      continue;
    }
    FieldReader visit{reader, key, seen, 0, false};
    Record<T>::fields(visit, record);
    if (reader.failed()) return false;
    if (!visit.matched) {
      FieldNames declared;
      Record<T>::fields(declared, record);
      return reader.refuse(unknown_field(key, declared));
    }
  }
  if (reader.failed()) return false;
  MissingField missing{seen, 0, {}};
  Record<T>::fields(missing, record);
  if (!missing.missing.empty())
    return reader.refuse("missing field " + json::quoted(missing.missing));
  return true;
}

template <class T>
bool read_record(Reader& reader, T& record) {
  if (!reader.begin_object("struct", Record<T>::name)) return false;
  static_assert(sizeof(FieldNames::names) / sizeof(std::string_view) <= 64);
  return read_fields(reader, record, {}, true);
}

template <class V, std::size_t... I>
bool read_alternative(Reader& reader, V& value, std::size_t kind, std::string_view tag_key,
                      bool tag_seen, std::index_sequence<I...>) {
  using ReadKind = bool (*)(Reader&, V&, std::string_view, bool);
  static constexpr ReadKind read_kind[] = {[](Reader& r, V& v, std::string_view key, bool seen) {
    return read_fields(r, v.template emplace<I>(), key, seen);
  }...};
  return read_kind[kind](reader, value, tag_key, tag_seen);
}

template <class V>
bool read_tagged(Reader& reader, V& value) {
  using Union = Tagged<V>;
  if (!reader.begin_object("internally tagged enum", Union::name)) return false;
  // The tag usually comes first; otherwise look ahead for it and come back.
  const Reader::Mark start = reader.mark();
  std::string tag;
  bool tag_first = false;
  std::string_view first_key;
  if (reader.next_key(first_key) && first_key == Union::key) {
    if (!reader.read_tag(tag)) return false;
    tag_first = true;
  } else {
    if (reader.failed()) return false;
    reader.rewind(start);
    if (!reader.find_tag(Union::key, tag)) return false;
  }
  std::size_t kind = 0;
  while (kind < Union::tags.size() && Union::tags[kind] != tag) ++kind;
  if (kind == Union::tags.size()) {
    return reader.refuse("unknown variant " + json::quoted(tag) + ", expected " +
                         name_list(Union::tags.data(), Union::tags.size()));
  }
  return read_alternative(reader, value, kind, Union::key, tag_first,
                          std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace detail

template <class T>
bool read_value(Reader& reader, T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::vector<std::uint8_t>> || std::is_unsigned_v<T>) {
    return reader.read(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (reader.read_null()) {
      value.reset();
      return true;
    }
    if (reader.failed()) return false;
    return read_value(reader, value.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    value.clear();
    if (!reader.begin_array("a sequence")) return false;
    while (reader.next_element()) {
      if (!read_value(reader, value.emplace_back())) return false;
    }
    return !reader.failed();
  } else if constexpr (detail::TaggedUnion<T>) {
    return detail::read_tagged(reader, value);
  } else {
    return detail::read_record(reader, value);
  }
}

// Decodes a whole text as one value of T: nothing but whitespace may surround it.
template <class T>
Result<T> decode(std::string_view text) {
  Reader reader(text);
  T value{};
  if (read_value(reader, value) && reader.finish()) return value;
  return reader.error();
}

}  // namespace qel::protocol::json
