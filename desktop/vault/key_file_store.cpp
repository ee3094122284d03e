// The master key in a private file: 32 raw bytes in master.key, mode 0600, in a 0700 folder,
// believed only when it is a regular file of the effective user with no group or other bits.
// A new key is written to a temporary name and linked into place, so it appears whole and
// only where no key was (link refuses an existing name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/key_store.h"
#include "desktop/vault/private_folder.h"

namespace qel::desktop::vault {
namespace {

constexpr const char* UNSAFE_FILE = "unsafe vault key file";
constexpr std::size_t KEY_FILE_LIMIT = 4096;

// Both operations prepare the folder before touching master.key. create does not say whether its
// own key was the one kept, so success means only that some key is in place.
class KeyFileStore : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<SecretBytes>> read() override {
    QEL_TRY(prepare_private_folder(folder_, UNSAFE_KEY_FOLDER));
    const auto path = folder_ / "master.key";
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting on
    // a FIFO, which the check on the descriptor then refuses.
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      // Only a missing file counts as "no key"; any other failure is an error, so a key that
      // cannot be read is not taken for an absent one.
      if (errno == ENOENT) return std::optional<SecretBytes>();
      if (errno == ELOOP) return fail(UNSAFE_FILE);
      return fail(system_error_text(errno));
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file judged is the file read even if the
    // name changes hands in between.
    if (::fstat(fd.get(), &status) != 0) return fail(system_error_text(errno));
    if (!is_private_file(status) || status.st_size > static_cast<off_t>(KEY_FILE_LIMIT)) {
      return fail(UNSAFE_FILE);
    }
    SecretBytes key(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file ended before its stated size: the answer is cut to the bytes that were read, and
    // its length shows the caller the shortfall.
    if (got != key.size()) return std::optional<SecretBytes>(SecretBytes(key.data(), got));
    return std::optional<SecretBytes>(std::move(key));
  }

  Status create(const SecretBytes& key) override {
    QEL_TRY(prepare_private_folder(folder_, UNSAFE_KEY_FOLDER));
    unsigned char suffix[8];
    QEL_TRY(random_bytes(suffix, sizeof suffix));
    std::string name = "master.key.";
    static constexpr char hex[] = "0123456789abcdef";
    // Eight random bytes become 16 digits, 0xA3 adding "a3". Should the name exist all the same,
    // O_EXCL fails the open instead of writing into that file.
    for (unsigned char byte : suffix) {
      name += hex[byte >> 4];
      name += hex[byte & 15];
    }
    const auto temporary = folder_ / (name + ".tmp");
    const auto path = folder_ / "master.key";
    OwnedDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(system_error_text(errno));
    // From here `written` holds the first failure and stops the later steps, while the temporary
    // name is removed either way.
    auto written = write_all(fd.get(), key);
    // Flushed before the link, so that master.key does not come to name bytes a crash could still
    // lose.
    if (written && ::fsync(fd.get()) != 0) written = fail(system_error_text(errno));
    if (written && fd.close() != 0) written = fail(system_error_text(errno));
    // EEXIST is no failure: another key was there first and stays.
    if (written && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      written = fail(system_error_text(errno));
    }
    ::unlink(temporary.c_str());
    if (!written) return written;
    // The new name is an entry of the folder, which the file's own fsync does not cover.
    return flush_folder(folder_);
  }

  std::string protection() const override {
    return "AES-256-GCM at rest; master key in a private key file";
  }

 private:
  static Status write_all(int fd, const SecretBytes& key) {
    std::size_t done = 0;
    while (done < key.size()) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd, key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<KeyStore> key_file_store(std::filesystem::path folder) {
  return std::make_unique<KeyFileStore>(std::move(folder));
}

Result<std::filesystem::path> key_file_folder() {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return config.error();
  return *config / "qel-terminal" / "vault-key";
}

Result<std::unique_ptr<KeyStore>> key_store_from_environment() {
  const char* choice = std::getenv("QEL_VAULT_KEY_STORE");
  // Only an unset variable gives the default; one set to nothing is an empty name and ends in the
  // error below.
  std::string name = choice ? choice : "secret-service";
  if (name == "secret-service") return secret_service_store();
  if (name == "file") {
    auto folder = key_file_folder();
    if (!folder) return folder.error();
    return key_file_store(*folder);
  }
  return fail("unknown vault key store");
}

}  // namespace qel::desktop::vault
