#include "desktop/external.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/spawn.h"

namespace qel::desktop::external {

Result<std::vector<Host>> load(const std::filesystem::path& state_dir) {
  auto file = state_dir / "external-hosts.json";
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::vector<Host>{};
    return fail(system_error_text(errno));
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return fail("external-hosts.json must be owner-private");
  }
  // The hosts' own rules come with the external-host routes; until then none is configured.
  return std::vector<Host>{};
}

void supervise_tunnels(const std::vector<Host>&) {}

}  // namespace qel::desktop::external
