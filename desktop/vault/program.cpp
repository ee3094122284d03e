#include "desktop/vault/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/program_copy.h"
#include "desktop/vault/program_read_hold.h"

namespace qel::desktop::vault {
namespace {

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
  auto copy =
      hashed_copy(fd.get(), opened, std::filesystem::path(path).filename().string(), copies);
  if (!copy) return copy.error();
  HashedProgram program;
  program.sha256 = std::move(copy->sha256);
  program.descriptor = std::make_shared<OwnedDescriptor>(std::move(copy->descriptor));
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
