#pragma once
// The embedded browser's public-web test: http or https, no user or password, a host with a
// dot that is not a literal address, not a local name, without percent escapes, with at least
// one label that is not a number.

#include <string_view>

namespace qel::app {

bool browser_allowed(std::string_view url);

}  // namespace qel::app
