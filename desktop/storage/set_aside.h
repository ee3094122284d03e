#pragma once
// Damaged store files are moved aside under a new name in the state directory and never
// touched again. The move never replaces a file that an earlier move set aside: when the
// chosen name is taken, the next number is tried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "protocol/result.h"

namespace qel::desktop::workspace {

struct SetAside {
  std::string name;     // the bare file name the damaged file now has
  std::uint64_t number; // the number in that name
};

// Renames `file` inside `folder` to `name_of(number)`, trying number, number + 1, ... while the
// name exists. Any other failure is returned and the file stays.
Result<SetAside> set_aside(const std::filesystem::path& folder, const std::string& file,
                           std::uint64_t number,
                           const std::function<std::string(std::uint64_t)>& name_of);

}  // namespace qel::desktop::workspace
