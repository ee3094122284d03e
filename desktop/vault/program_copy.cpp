#include "desktop/vault/program_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/storage/system_error.h"
#include "desktop/vault/program.h"

namespace qel::desktop::vault {
namespace {

// MFD_EXEC (Linux 6.3), which the system's headers may not name yet: a copy that is started
// must say so where the kernel can refuse executable files in memory by default.
constexpr unsigned int EXECUTABLE_IN_MEMORY = 0x0010U;

// A file in memory that may be sealed and started, or -1 and errno: EACCES where the kernel
// refuses to start files in memory. An older kernel, which knows no EXECUTABLE_IN_MEMORY, starts
// every such file.
int new_memory_file(const std::string& name) {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // The kernel takes names of up to 249 bytes.
  const std::string shown = name.substr(0, 200);
  int fd = ::memfd_create(shown.c_str(), flags | EXECUTABLE_IN_MEMORY);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(shown.c_str(), flags);
  return fd;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies what `source` reads from its offset to its end into `copy`.
Status copy_bytes(int source, int copy, std::uint64_t limit) {
  std::string buffer(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return fail(std::string(PROGRAM_TOO_LARGE));
    if (!write_all(copy, buffer.data(), static_cast<std::size_t>(n))) {
      return fail(system_error_text(errno));
    }
  }
}

// A descriptor of `fd`'s file that only reads. One open for writing, even of a sealed file,
// makes a start of it fail (ETXTBSY), on older kernels for a file in memory too.
Result<OwnedDescriptor> reading_descriptor(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  OwnedDescriptor reading(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (reading.get() < 0) return fail(system_error_text(errno));
  return reading;
}

Result<OwnedDescriptor> sealed_memory_copy(int memory, int source, std::uint64_t limit) {
  QEL_TRY(copy_bytes(source, memory, limit));
  const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (::fcntl(memory, F_ADD_SEALS, seals) != 0) return fail(system_error_text(errno));
  return reading_descriptor(memory);
}

Error no_startable_copy(const std::string& cause) {
  return fail(cause).context(std::string(NO_STARTABLE_COPY));
}

// The copy where the system starts no program from memory: a file in `folder` that is given no
// name (O_TMPFILE) and can never be given one (O_EXCL), written, then read-only to its owner;
// the descriptor that wrote it is closed before the copy is started.
Result<OwnedDescriptor> nameless_copy(int source, const std::filesystem::path& folder,
                                      std::uint64_t limit) {
  OwnedDescriptor copy(::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0500));
  if (copy.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    return no_startable_copy(folder.string() + " cannot hold a file without a name");
  }
  if (copy.get() < 0) return fail(system_error_text(errno));
  struct statvfs place {};
  if (::fstatvfs(copy.get(), &place) != 0) return fail(system_error_text(errno));
  if (place.f_flag & ST_NOEXEC) {
    return no_startable_copy(folder.string() + " is on a file system mounted noexec");
  }
  QEL_TRY(copy_bytes(source, copy.get(), limit));
  // Whatever the service's umask left of the mode it was made with.
  if (::fchmod(copy.get(), 0500) != 0) return fail(system_error_text(errno));
  return reading_descriptor(copy.get());
}

}  // namespace

Result<OwnedDescriptor> startable_copy(int source, const std::string& name,
                                       const std::filesystem::path& folder, std::uint64_t limit) {
  OwnedDescriptor memory(new_memory_file(name));
  if (memory.get() >= 0) return sealed_memory_copy(memory.get(), source, limit);
  if (errno != EACCES) return fail(system_error_text(errno));
  return nameless_copy(source, folder, limit);
}

}  // namespace qel::desktop::vault
