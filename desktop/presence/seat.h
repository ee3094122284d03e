#pragma once
// The agent seat rule shared by the presence journal and the browser bridge: 1 to 32 bytes,
// each a lower-case ASCII letter, an ASCII digit or "-".

#include <string_view>

namespace qel::desktop::vesk {

bool valid_seat(std::string_view seat);

}  // namespace qel::desktop::vesk
