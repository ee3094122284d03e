#pragma once
// Writes every byte to a descriptor: short writes continued, EINTR repeated, a non-blocking
// descriptor waited for.

#include <string_view>

#include "protocol/result.h"

namespace qel::session {

Status write_all(int fd, std::string_view bytes);

}  // namespace qel::session
