#include "desktop/storage/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace qel::desktop {

std::filesystem::path lock_path_of(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  path.replace_extension("lock");
  return path;
}

Result<StoreHold> StoreHold::take(std::mutex& within_process, const std::filesystem::path& file) {
  std::unique_lock<std::mutex> held(within_process);
  OwnedDescriptor lock_file(
      ::open(lock_path_of(file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock_file.get() < 0) return fail(std::string("lock failed: ") + std::strerror(errno));
  while (::flock(lock_file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(std::string("lock failed: ") + std::strerror(errno));
  }
  return StoreHold(std::move(held), std::move(lock_file));
}

}  // namespace qel::desktop
