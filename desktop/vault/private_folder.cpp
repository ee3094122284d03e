/*
 * Wraps file system, randomness and environment calls so that their failures come back as a Status
 * or Result. A folder is inspected after the attempt to make it, so one that already existed
 * passes the same checks as a new one.
 */
#include "desktop/vault/private_folder.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"

namespace qel::desktop::vault {

Status prepare_private_folder(const std::filesystem::path& folder, const std::string& unsafe_text) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A regular file or a dangling link in the folder's place fails the making: it is the folder's
  // fault all the same.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    return fail(system_error_text(error ? error.value() : errno));
  }
  // lstat does not follow a link, so a link is judged as itself and fails the directory test.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return fail(unsafe_text);
  if (error) return fail(system_error_text(error.value()));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(system_error_text(errno));
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  OwnedDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(system_error_text(errno));
  return {};
}

Status random_bytes(unsigned char* out, std::size_t size) {
  // RAND_bytes takes an int, so `size` must not exceed INT_MAX.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) return fail("randomness unavailable");
  return {};
}

Result<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return fail("home unavailable");
  return std::filesystem::path(home);
}

Result<std::filesystem::path> xdg_folder(const char* name, const char* fallback) {
  // HOME must be set even when the named variable holds an absolute path.
  auto home = home_folder();
  if (!home) return home.error();
  const char* value = std::getenv(name);
  // A relative value counts as unset: "data" with HOME=/home/u and fallback ".local/share" gives
  // /home/u/.local/share.
  if (value && value[0] == '/') return std::filesystem::path(value);
  return *home / fallback;
}

}  // namespace qel::desktop::vault
