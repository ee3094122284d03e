#pragma once
// Reads the service's standard output until its address line: all bytes so far decoded as
// UTF-8, split at line feeds, the first non-empty line judged once its line feed arrived. A
// first line that is not a loopback URL with a port is never skipped: the reader keeps
// waiting. More than 64 KiB without an accepted line stops the reading for good.

#include <optional>
#include <string>
#include <string_view>

#include "app/logic/workspace_address.h"

namespace qel::app {

class AddressReader {
 public:
  static constexpr std::size_t LIMIT = 64 * 1024;

  // Appends a chunk and returns the workspace once the first line is accepted.
  std::optional<WorkspaceAddress> feed(std::string_view chunk);

  // True once the buffer reached its cap: read no more.
  bool full() const { return bytes_.size() >= LIMIT; }

 private:
  std::string bytes_;
};

}  // namespace qel::app
