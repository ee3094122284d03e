/*
 * Keeps the host-read socket's path in a function-local static, constructed on first use, which
 * the getter and the setter share.
 */
#include "desktop/app.h"

namespace qel::desktop {

namespace {
std::filesystem::path& host_read_cell() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

const std::filesystem::path& host_read_socket() { return host_read_cell(); }

void set_host_read_socket(std::filesystem::path path) { host_read_cell() = std::move(path); }

}  // namespace qel::desktop
