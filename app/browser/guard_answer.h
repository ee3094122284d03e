#pragma once
// A response the browser gets may be the network guard's own answer rather than the
// destination's: its refusal of a destination that is not public, or its report that the
// destination could not be reached. Neither is ever a page or a download. A plain http answer
// of the guard carries the field GUARD_FIELD. For an https address the browser reports the
// guard's answer to its CONNECT request as the page's response: the guard's status, without a
// single header field, where a destination's response came through the tunnel with its own. A
// destination that answers an error without any field is taken for the guard too, which costs
// it nothing it could have shown.

#include <string_view>

namespace qel::app::browser {

inline constexpr std::string_view GUARD_FIELD = "X-QEL-Guard";

enum class GuardAnswer { none, refused, failed };

struct ResponseSeen {
  std::string_view url;
  unsigned status = 0;
  bool has_fields = false;   // any header field at all
  bool guard_field = false;  // GUARD_FIELD among them
};

GuardAnswer guard_answer(const ResponseSeen& response);

}  // namespace qel::app::browser
