#pragma once
// The argument log the stand-in programs keep: one run a line, arguments separated by "|".

#include <filesystem>
#include <string>
#include <vector>

namespace qel::desktop::testing {

std::vector<std::vector<std::string>> read_argv_log(const std::filesystem::path& log);

}  // namespace qel::desktop::testing
