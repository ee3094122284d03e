#pragma once

#include <string_view>

namespace qel::core {

// A view id: 8 to 64 bytes, each an ASCII letter, an ASCII digit or "-".
bool valid_view_id(std::string_view text);

}  // namespace qel::core
