#pragma once
// The URL query reader of the routes: decodes a raw query string (form encoding: "&" between
// pairs, "=" between key and value, "+" for a space, percent escapes) into the integer keys a
// route declares. A refusal is the reader's own 400 reply, given before the handler runs:
// "Failed to deserialize query string: invalid digit found in string".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "desktop/http/http.h"

namespace qel::desktop {

enum class UnknownQueryKeys { ignore, refuse };

// One declared key: exactly one of the two targets is set. A key given twice is refused; a
// key not given leaves its target empty.
struct QueryKey {
  std::string_view name;
  std::optional<std::uint64_t>* unsigned_value = nullptr;
  std::optional<std::int64_t>* signed_value = nullptr;
};

// Nothing when the query reads; otherwise the 400 reply.
std::optional<HttpResponse> read_query(std::string_view raw, std::initializer_list<QueryKey> keys,
                                       UnknownQueryKeys unknown = UnknownQueryKeys::ignore);

}  // namespace qel::desktop
