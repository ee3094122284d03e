#include "desktop/vault/program_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "desktop/storage/system_error.h"
#include "desktop/vault/copy_hashing.h"
#include "desktop/vault/program.h"

namespace qel::desktop::vault {
namespace {

// MFD_EXEC (Linux 6.3), which the system's headers may not name yet: a copy that is started
// must say so where the kernel can refuse executable files in memory by default.
constexpr unsigned int EXECUTABLE_IN_MEMORY = 0x0010U;

// A file in memory that may be sealed and, when `executable`, started, or -1 and errno: EACCES
// where the kernel refuses to start files in memory. An older kernel, which knows no
// EXECUTABLE_IN_MEMORY, starts every such file.
int new_memory_file(const std::string& name, bool executable) {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // The kernel takes names of up to 249 bytes.
  const std::string shown = name.substr(0, 200);
  if (!executable) return ::memfd_create(shown.c_str(), flags);
  int fd = ::memfd_create(shown.c_str(), flags | EXECUTABLE_IN_MEMORY);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(shown.c_str(), flags);
  return fd;
}

// Whether `source` starts with "#!": a script, whose interpreter the keeper can start itself.
bool is_script(int source) {
  char start[2] = {};
  ssize_t got;
  do {
    got = ::pread(source, start, sizeof start, 0);
  } while (got < 0 && errno == EINTR);
  return got == 2 && start[0] == '#' && start[1] == '!';
}

// The copy's bytes mapped for writing, unmapped when dropped, and never in a child that the
// service forks meanwhile (a speech engine, a tunnel): there the mapping would make the seal
// fail, and keep the copy writable, until the child starts its program.
class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (size_ > 0) ::munmap(bytes_, size_);
  }
  // `size` bytes of `fd`, which already holds that many (none for an empty file).
  static Result<std::unique_ptr<Mapping>> of(int fd, std::size_t size) {
    std::unique_ptr<Mapping> mapping(new Mapping);
    if (size == 0) return mapping;
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) return fail(system_error_text(errno));
    mapping->bytes_ = static_cast<char*>(bytes);
    mapping->size_ = size;
    if (::madvise(bytes, size, MADV_DONTFORK) != 0) return fail(system_error_text(errno));
    return mapping;
  }
  char* bytes() const { return bytes_; }

 private:
  Mapping() = default;
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// A descriptor of `fd`'s file that only reads. One open for writing, even of a sealed file,
// makes a start of it fail (ETXTBSY), on older kernels for a file in memory too.
Result<OwnedDescriptor> reading_descriptor(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  OwnedDescriptor reading(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (reading.get() < 0) return fail(system_error_text(errno));
  return reading;
}

// The content of `source` read into `copy`, which is as long already, through a mapping of it,
// and its hash. `guard` runs once the mapping exists and before the first byte arrives.
template <class Guard>
Result<std::string> fill(int copy, int source, const struct stat& opened, Guard guard) {
  auto mapping = Mapping::of(copy, static_cast<std::size_t>(opened.st_size));
  if (!mapping) return mapping.error();
  QEL_TRY(guard());
  return copy_and_hash(source, opened, (*mapping)->bytes());
}

Result<HashedCopy> sealed_memory_copy(int memory, int source, const struct stat& opened) {
  if (::ftruncate(memory, opened.st_size) != 0) return fail(system_error_text(errno));
  // From here on only the service's own mapping writes the copy: the seal refuses every other
  // write, and any new mapping for writing, whoever opens the file through /proc.
  auto sha256 = fill(memory, source, opened, [&]() -> Status {
    const int seals = F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
    if (::fcntl(memory, F_ADD_SEALS, seals) != 0) return fail(system_error_text(errno));
    return {};
  });
  if (!sha256) return sha256.error();
  const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (::fcntl(memory, F_ADD_SEALS, seals) != 0) return fail(system_error_text(errno));
  auto reading = reading_descriptor(memory);
  if (!reading) return reading.error();
  return HashedCopy{std::move(*reading), std::move(*sha256)};
}

Error no_startable_copy(const std::string& cause) {
  return fail(cause).context(std::string(NO_STARTABLE_COPY));
}

// The copy where the system starts no program from memory: a file in `folder` that is given no
// name (O_TMPFILE) and can never be given one (O_EXCL), written, then read-only to its owner;
// the descriptor that wrote it is closed before the copy is started. (A program of the same
// account that cuts the file short through /proc while it is copied ends the service, as a
// signal of that account could.)
Result<HashedCopy> nameless_copy(int source, const struct stat& opened,
                                 const std::filesystem::path& folder) {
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
  // Room taken before the copy is mapped: a full disk is an error here, not a fault while a
  // mapped page is written.
  if (opened.st_size > 0 && ::fallocate(copy.get(), 0, 0, opened.st_size) != 0) {
    return fail(system_error_text(errno));
  }
  auto sha256 = fill(copy.get(), source, opened, []() -> Status { return {}; });
  if (!sha256) return sha256.error();
  // Whatever the service's umask left of the mode it was made with.
  if (::fchmod(copy.get(), 0500) != 0) return fail(system_error_text(errno));
  auto reading = reading_descriptor(copy.get());
  if (!reading) return reading.error();
  return HashedCopy{std::move(*reading), std::move(*sha256)};
}

}  // namespace

Result<HashedCopy> hashed_copy(int source, const struct stat& opened, const std::string& name,
                               const std::filesystem::path& folder) {
  OwnedDescriptor memory(new_memory_file(name, true));
  if (memory.get() >= 0) return sealed_memory_copy(memory.get(), source, opened);
  if (errno != EACCES) return fail(system_error_text(errno));
  // A script needs no copy that may be started: the keeper starts its interpreter, which reads
  // the sealed copy, where a file that the owner could make writable again would be read.
  if (is_script(source)) {
    OwnedDescriptor script(new_memory_file(name, false));
    if (script.get() < 0) return fail(system_error_text(errno));
    return sealed_memory_copy(script.get(), source, opened);
  }
  return nameless_copy(source, opened, folder);
}

}  // namespace qel::desktop::vault
