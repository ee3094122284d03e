#pragma once
// Random UUIDs in their standard text form (8-4-4-4-12 hexadecimal digits with hyphens).

#include <string>

namespace qel::app::owner {

enum class UuidCase { upper, lower };

std::string random_uuid(UuidCase letters);

}  // namespace qel::app::owner
