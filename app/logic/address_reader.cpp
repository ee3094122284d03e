#include "app/logic/address_reader.h"

#include "desktop/text/utf8.h"

namespace qel::app {
std::optional<WorkspaceAddress> AddressReader::feed(std::string_view chunk) {
  if (full()) return std::nullopt;
  bytes_.append(chunk.substr(0, LIMIT - bytes_.size()));
  if (!desktop::valid_utf8(bytes_)) return std::nullopt;
  // The first non-empty piece, judged only when a line feed closes it.
  std::size_t start = 0;
  while (start < bytes_.size() && bytes_[start] == '\n') ++start;
  const auto end = bytes_.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  return loopback_workspace(std::string_view(bytes_).substr(start, end - start));
}

}  // namespace qel::app
