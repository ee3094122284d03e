// The one-line diagnostic form of a response: Kind { field: value, ... }, strings quoted with
// their special characters escaped, optional values as Some(...) or None.

#include <utf8proc.h>

#include <string>
#include <type_traits>

#include "protocol/codec.h"
#include "protocol/schema.h"
#include "protocol/utf8.h"

namespace qel::protocol {
namespace {

// Characters that are not shown as they are: controls, format characters, surrogates,
// private use, unassigned code points, and separators other than the space.
bool is_printable(std::uint32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}

// Combining marks: characters that extend the grapheme before them. The emoji skin-tone
// modifiers share that grapheme class but are ordinary symbols.
bool is_combining(std::uint32_t cp) {
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTEND;
}

void render_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::size_t n = utf8::sequence_length(p, end);
    // A malformed sequence shows as the replacement character, one byte at a time.
    const std::uint32_t cp = n == 0 ? 0xFFFD : utf8::decode(p, n);
    const char* source = reinterpret_cast<const char*>(p);
    p += n == 0 ? 1 : n;
    switch (cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\0':
        out.append("\\0");
        continue;
      default:
        break;
    }
    if (!is_printable(cp) || is_combining(cp)) {
      out.append("\\u{");
      int shift = 20;
      while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      out.push_back('}');
    } else if (n == 0) {
      utf8::append(out, cp);
    } else {
      out.append(source, n);
    }
  }
  out.push_back('"');
}

template <class T>
void render_value(std::string& out, const T& value);

struct FieldRenderer {
  std::string& out;
  bool first = true;

  template <class T, class... Omit>
  void operator()(std::string_view name, const T& member, Omit...) {
    out.append(first ? " { " : ", ");
    first = false;
    out.append(name);
    out.append(": ");
    render_value(out, member);
  }
};

template <class T>
void render_record(std::string& out, const T& record) {
  out.append(json::Record<T>::name);
  FieldRenderer fields{out, true};
  json::Record<T>::fields(fields, record);
  if (!fields.first) out.append(" }");
}

template <class T>
void render_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_unsigned_v<T>) {
    out.append(std::to_string(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    render_string(out, value);
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (value) {
      out.append("Some(");
      render_value(out, *value);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (json::detail::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.append(", ");
      first = false;
      render_value(out, element);
    }
    out.push_back(']');
  } else {
    render_record(out, value);
  }
}

}  // namespace

std::string render(const Response& response) {
  std::string out;
  std::visit([&](const auto& kind) { render_record(out, kind); }, response);
  return out;
}

}  // namespace qel::protocol
