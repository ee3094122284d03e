#include "desktop/vault/program.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/program_copy.h"
#include "desktop/vault/program_read_hold.h"
#include "desktop/vault/sealed.h"

namespace qel::desktop::vault {
namespace {

// What tells one file from another, and one version of it from the next.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

FileIdentity identity_of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.modified_seconds = status.st_mtim.tv_sec;
  identity.modified_nanoseconds = status.st_mtim.tv_nsec;
  return identity;
}

// 64 lower-case hexadecimal digits of the SHA-256 of everything `fd` holds from its start.
Result<std::string> sha256_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("hashing failed");
  }
  std::string buffer(1 << 16, '\0');
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    offset += n;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("hashing failed");
  return hex(digest, length);
}

// A copy of a regular file's whole content that may be started, and its SHA-256.
Result<HashedProgram> hash_file(const std::string& path, const std::filesystem::path& copies) {
  // Without blocking: opening a FIFO in place of a program must not wait for a writer.
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(NOT_A_REGULAR_FILE));
  if (static_cast<std::uint64_t>(opened.st_size) > PROGRAM_LIMIT) {
    return fail(std::string(PROGRAM_TOO_LARGE));
  }
  hold_program_read_for_tests();
  auto copy = startable_copy(fd.get(), std::filesystem::path(path).filename().string(), copies,
                             PROGRAM_LIMIT);
  if (!copy) return copy.error();
  // A file written while it was copied may have given a copy of neither version.
  struct stat after_read {};
  if (::fstat(fd.get(), &after_read) != 0) return fail(system_error_text(errno));
  if (identity_of(after_read) != identity_of(opened)) return fail(std::string(PROGRAM_CHANGED));
  // The copy is hashed, not the file, once it is sealed or read-only: the bytes that run.
  auto sha256 = sha256_of(copy->get());
  if (!sha256) return sha256.error();
  HashedProgram program;
  program.sha256 = std::move(*sha256);
  program.descriptor = std::make_shared<OwnedDescriptor>(std::move(*copy));
  return program;
}

}  // namespace

Result<HashedProgram> hash_program(const std::string& command,
                                   const std::filesystem::path& copies) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(command, error);
  if (error) return fail(system_error_text(error.value()));
  auto program = hash_file(canonical.string(), copies);
  if (!program) return program.error();
  program->command = command;
  program->canonical = canonical.string();
  return program;
}

}  // namespace qel::desktop::vault
