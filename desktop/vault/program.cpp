#include "desktop/vault/program.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/program_read_hold.h"
#include "desktop/vault/sealed.h"

namespace qel::desktop::vault {
namespace {

constexpr std::size_t CHUNK = 1 << 20;

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// What tells one version of a file from the next.
bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

ssize_t read_retrying(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The SHA-256 of a regular file's whole content.
Result<std::string> hash_file(const std::string& path) {
  // Without blocking: opening a FIFO in place of a program must not wait for a writer.
  OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(NOT_A_REGULAR_FILE));
  hold_program_read_for_tests();
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("hashing failed");
  }
  std::vector<char> buffer(CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_retrying(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // A rewrite of the same size shows only in the attributes after the read.
  struct stat after_read {};
  if (::fstat(fd.get(), &after_read) != 0) return fail(system_error_text(errno));
  if (total != static_cast<std::uint64_t>(opened.st_size) || !same_version(opened, after_read)) {
    return fail(std::string(PROGRAM_CHANGED));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("hashing failed");
  return hex(digest, length);
}

}  // namespace

Result<HashedProgram> hash_program(const std::string& command) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(command, error);
  if (error) return fail(system_error_text(error.value()));
  auto sha256 = hash_file(canonical.string());
  if (!sha256) return sha256.error();
  return HashedProgram{command, canonical.string(), std::move(*sha256)};
}

}  // namespace qel::desktop::vault
