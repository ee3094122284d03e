#include "desktop/vault/program_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/storage/system_error.h"
#include "desktop/vault/program.h"

namespace qel::desktop::vault {
namespace {

// MFD_EXEC (Linux 6.3), which the system's headers may not name yet: a copy that is started
// must say so where the kernel can refuse executable files in memory by default.
constexpr unsigned int EXECUTABLE_IN_MEMORY = 0x0010U;

// A file in memory that may be sealed and started; an older kernel, which knows no
// EXECUTABLE_IN_MEMORY, starts every such file.
int new_memory_file(const std::string& name) {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = ::memfd_create(name.c_str(), flags | EXECUTABLE_IN_MEMORY);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), flags);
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

}  // namespace

Result<OwnedDescriptor> sealed_copy(int source, const std::string& name, std::uint64_t limit) {
  // The kernel takes names of up to 249 bytes.
  OwnedDescriptor copy(new_memory_file(name.substr(0, 200)));
  if (copy.get() < 0) return fail(system_error_text(errno));
  std::string buffer(1 << 16, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return fail(std::string(PROGRAM_TOO_LARGE));
    if (!write_all(copy.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return fail(system_error_text(errno));
    }
  }
  const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (::fcntl(copy.get(), F_ADD_SEALS, seals) != 0) return fail(system_error_text(errno));
  // A descriptor open for writing, even of a sealed file, makes a start of it fail (ETXTBSY)
  // on older kernels: the copy is handed on through one that only reads.
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  OwnedDescriptor reading(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (reading.get() < 0) return fail(system_error_text(errno));
  return reading;
}

}  // namespace qel::desktop::vault
