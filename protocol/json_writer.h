#pragma once
// Compact JSON writing for the types the strict reader reads: records with their keys in
// declared order, tagged unions with the tag first, byte lists as arrays of numbers.
// Strings are written as UTF-8 with only the escapes JSON requires; a malformed UTF-8
// sequence is written as U+FFFD, so the text is always one the reader accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/strict_json.h"

namespace qel::protocol::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { out_.append("null"); }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void number(std::uint64_t value);
  void string(std::string_view text);
  void bytes(const std::vector<std::uint8_t>& data);
  // Text that is already JSON, such as a key with its quotes and colon.
  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }

 private:
  std::string& out_;
};

template <class T>
void write_value(Writer& writer, const T& value);

namespace detail {

struct FieldWriter {
  Writer& writer;
  bool first;

  template <class T>
  void operator()(std::string_view name, const T& member) {
    key(name);
    write_value(writer, member);
  }
  template <class T>
  void operator()(std::string_view name, const std::optional<T>& member, OmitWhenAbsent) {
    if (member) (*this)(name, member);
  }

  void key(std::string_view name) {
    writer.raw(first ? '"' : ',');
    if (!first) writer.raw('"');
    first = false;
    writer.raw(name);
    writer.raw("\":");
  }
};

template <class T>
void write_record(Writer& writer, const T& record) {
  writer.raw('{');
  FieldWriter fields{writer, true};
  Record<T>::fields(fields, record);
  writer.raw('}');
}

template <class V>
void write_tagged(Writer& writer, const V& value) {
  using Union = Tagged<V>;
  std::visit(
      [&](const auto& alternative) {
        FieldWriter fields{writer, true};
        writer.raw('{');
        fields.key(Union::key);
        writer.string(Union::tags[value.index()]);
        Record<std::decay_t<decltype(alternative)>>::fields(fields, alternative);
        writer.raw('}');
      },
      value);
}

}  // namespace detail

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    writer.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    writer.bytes(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    writer.raw('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) writer.raw(',');
      first = false;
      write_value(writer, element);
    }
    writer.raw(']');
  } else if constexpr (detail::TaggedUnion<T>) {
    detail::write_tagged(writer, value);
  } else {
    detail::write_record(writer, value);
  }
}

// The compact JSON text of a value.
template <class T>
std::string encode(const T& value) {
  std::string out;
  Writer writer(out);
  write_value(writer, value);
  return out;
}

}  // namespace qel::protocol::json
