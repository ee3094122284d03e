/*
 * Splits a log file into runs at newlines and into arguments at "|"; a log that cannot be opened,
 * such as before the first run, gives no runs.
 */
#include "argv_log.h"

#include <fstream>
#include <sstream>

namespace qel::desktop::testing {

std::vector<std::vector<std::string>> read_argv_log(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> arguments;
    // "a||b" keeps its empty middle argument, but "a|" gives just "a".
    std::stringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) arguments.push_back(part);
    runs.push_back(arguments);
  }
  return runs;
}

}  // namespace qel::desktop::testing
