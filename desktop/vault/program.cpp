#include "desktop/vault/program.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/program_read_hold.h"
#include "desktop/vault/program_trust.h"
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

// The SHA-256 of the whole content of the regular file open as `fd`, whose attributes at its
// opening were `opened`.
Result<std::string> hash_open_file(int fd, const struct stat& opened) {
  hold_program_read_for_tests();
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("hashing failed");
  }
  std::vector<char> buffer(CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_retrying(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // A rewrite of the same size shows only in the attributes after the read.
  struct stat after_read {};
  if (::fstat(fd, &after_read) != 0) return fail(system_error_text(errno));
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
  // Without blocking: opening a FIFO in place of a program must not wait for a writer.
  OwnedDescriptor fd(::open(command.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(NOT_A_REGULAR_FILE));
  // The path is walked once the file is open, and must reach that file: the folders that no
  // other account can write keep it the file that the run starts by the same path.
  const uid_t owner = ::geteuid();
  auto walk = walk_trusted(command, "program", owner);
  if (!walk) return walk.error();
  HashedProgram program{command, walk->canonical, "", walk->untrusted};
  if (!program.untrusted.empty()) return program;
  if (walk->status.st_dev != opened.st_dev || walk->status.st_ino != opened.st_ino) {
    return fail(std::string(PROGRAM_CHANGED));
  }
  auto sha256 = hash_open_file(fd.get(), opened);
  if (!sha256) return sha256.error();
  program.sha256 = std::move(*sha256);
  program.untrusted = untrusted_started_files(fd.get(), program.canonical, owner);
  return program;
}

}  // namespace qel::desktop::vault
