/*
 * Moves a file to the first free numbered name in its folder by trying renames in turn.
 */
#include "desktop/storage/set_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace qel::desktop::workspace {

Result<SetAside> set_aside(const std::filesystem::path& folder, const std::string& file,
                           std::uint64_t number,
                           const std::function<std::string(std::uint64_t)>& name_of) {
  const std::filesystem::path from = folder / file;
  for (;; ++number) {
    std::string name = name_of(number);
    const std::filesystem::path to = folder / name;
    // RENAME_NOREPLACE makes check and move one atomic step, so a name taken meanwhile gives
    // EEXIST: with 3 taken, 4 is tried.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return SetAside{std::move(name), number};
    }
    if (errno != EEXIST) return fail(std::string("rename failed: ") + std::strerror(errno));
  }
}

}  // namespace qel::desktop::workspace
