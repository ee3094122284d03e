#include "desktop/vault/copy_hashing.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/storage/system_error.h"
#include "desktop/vault/program.h"
#include "desktop/vault/program_hashing.h"
#include "desktop/vault/sealed.h"

namespace qel::desktop::vault {
namespace {

// How much the copier reads at a time: the hasher follows a chunk behind.
constexpr std::size_t CHUNK = 1 << 20;

// What tells one file from another, and one version of it from the next.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_seconds = 0, modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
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

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// How far the copier has got, which the hasher follows.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t copied = 0;
  bool ended = false;

  void copied_to(std::size_t total) {
    tell([&] { copied = total; });
  }
  // Whatever the copier reached, the hasher ends there.
  void end() {
    tell([&] { ended = true; });
  }

 private:
  template <class Change>
  void tell(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_one();
  }
};

// The SHA-256 of `bytes` as the copier fills them, up to where it ends.
Result<std::string> hash_following(const char* bytes, Progress& progress) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("hashing failed");
  }
  for (std::size_t hashed = 0;;) {
    std::size_t copied = 0;
    bool ended = false;
    {
      std::unique_lock lock(progress.mutex);
      progress.changed.wait(lock, [&] { return progress.copied > hashed || progress.ended; });
      copied = progress.copied;
      ended = progress.ended;
    }
    EVP_DigestUpdate(context.get(), bytes + hashed, copied - hashed);
    hashed = copied;
    if (ended) break;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("hashing failed");
  return hex(digest, length);
}

ssize_t read_retrying(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads the whole of `source` into `copy`, telling `progress` after each chunk.
Status copy_following(int source, const struct stat& opened, char* copy, Progress& progress) {
  const auto size = static_cast<std::size_t>(opened.st_size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read_retrying(source, copy + done, std::min(CHUNK, size - done));
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return fail(std::string(PROGRAM_CHANGED));
    done += static_cast<std::size_t>(n);
    progress.copied_to(done);
    note_program_read();
  }
  char more;
  const ssize_t n = read_retrying(source, &more, 1);
  if (n < 0) return fail(system_error_text(errno));
  if (n > 0) return fail(std::string(PROGRAM_CHANGED));
  // Checked as soon as the reads are done: a rewrite of the same size shows only here.
  struct stat after_read {};
  if (::fstat(source, &after_read) != 0) return fail(system_error_text(errno));
  if (identity_of(after_read) != identity_of(opened)) return fail(std::string(PROGRAM_CHANGED));
  return {};
}

}  // namespace

Result<std::string> copy_and_hash(int source, const struct stat& opened, char* copy) {
  Progress progress;
  // A program of one chunk is hashed once it is copied: a second thread would only wait for it.
  if (static_cast<std::size_t>(opened.st_size) <= CHUNK) {
    QEL_TRY(copy_following(source, opened, copy, progress));
    progress.end();
    return hash_following(copy, progress);
  }
  Result<std::string> sha256 = fail("hashing failed");
  std::thread hasher;
  try {
    hasher = std::thread([&] { sha256 = hash_following(copy, progress); });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  const Status copied = copy_following(source, opened, copy, progress);
  progress.end();
  hasher.join();
  if (!copied) return copied.error();
  return sha256;
}

}  // namespace qel::desktop::vault
