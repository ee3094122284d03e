/*
 * Picks the service's own explanation out of its error text and wraps it for display.
 */
#include "app/logic/stop_reason.h"

namespace qel::app {

std::optional<std::string> stop_reason(std::string_view errors) {
  constexpr std::string_view PREFIX = "Error: ";
  std::size_t found = std::string_view::npos;
  for (std::size_t at = 0; at < errors.size();) {
    // Only line starts are tested, and a later match replaces an earlier one: "Error: a\nError:
    // b\nfix it\n" gives "b\nfix it".
    if (errors.substr(at, PREFIX.size()) == PREFIX) found = at;
    const std::size_t end = errors.find('\n', at);
    if (end == std::string_view::npos) break;
    // After a final newline this equals the size, which ends the loop.
    at = end + 1;
  }
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view reason = errors.substr(found + PREFIX.size());
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!reason.empty() && space(reason.front())) reason.remove_prefix(1);
  while (!reason.empty() && space(reason.back())) reason.remove_suffix(1);
  if (reason.empty()) return std::nullopt;
  return std::string(reason);
}

std::string stop_notice(const std::string& reason) {
  return "The local service stopped:\n\n" + reason + "\n\nReopen the app once that is done.";
}

}  // namespace qel::app
