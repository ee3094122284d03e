#pragma once
// Text taken from the system (process names, paths) as UTF-8.

#include <string>
#include <string_view>

namespace qel::resources {

bool valid_utf8(std::string_view bytes);

// The bytes with every malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text after the last "/" (the whole text when there is none).
std::string_view last_component(std::string_view path);

}  // namespace qel::resources
