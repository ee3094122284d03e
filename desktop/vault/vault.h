#pragma once
// The owner vault: named secrets sealed in one file, vault.bin (see sealed.h, contents.h), with
// an append-only audit log inside the same document. Every change is recorded before it counts
// and is saved whole (new nonce, temporary file, flush, rename, folder flush); a change that
// fails leaves memory and file as they were. While a process holds a Vault it holds an
// exclusive lock on vault.lock, so a second service of the user cannot open it.
//
// A Vault has no lock of its own: the service keeps it behind one mutex. Failures carry the
// vault's own sentences or the system's text; callers show none of them to a client.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/contents.h"
#include "desktop/vault/key_store.h"
#include "desktop/vault/program.h"
#include "desktop/vault/secret_bytes.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

inline constexpr std::size_t FILE_LIMIT = 8'388'608;
inline constexpr std::size_t SECRET_LIMIT = 128;
inline constexpr std::size_t NAME_LIMIT = 128;
inline constexpr std::size_t VALUE_LIMIT = 65'536;
inline constexpr std::size_t AUDIT_LIMIT = 10'000;
inline constexpr std::size_t RELEASE_LIMIT = 128;

// What a release answers for a program that another account could change.
inline constexpr std::string_view UNTRUSTED_PROGRAM = "program open to other accounts";

// The held lock on vault.lock; closing the descriptor releases it.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

 private:
  int fd_ = -1;
};

// Opens vault.lock beside `vault_file` (created 0600, never truncated, never through a link)
// and takes the exclusive lock without waiting: "vault is open in another QEL process".
Result<LockFile> lock_vault(const std::filesystem::path& vault_file);

// Secret values handed out for a launch, wiped when dropped.
struct Released {
  std::map<std::string, std::string> values;
  ~Released();
};

// The folder whose fault kept the default vault closed, when open_default failed for it: the
// vault's own folder, or the key file store's. Empty otherwise.
struct UnsafeFolder {
  std::filesystem::path path;
  bool of_key = false;  // the key file store's folder
};
std::optional<UnsafeFolder> unsafe_default_folder();

// True for 1 to 128 ASCII letters, digits and underscores.
bool valid_secret_name(std::string_view name);

class Vault {
 public:
  Vault(Vault&&) = default;
  Vault& operator=(Vault&&) = default;

  // The default place: $XDG_DATA_HOME/qel-terminal/vault (default ~/.local/share/...), with the
  // key store that QEL_VAULT_KEY_STORE names. First the process closes its /proc entries to the
  // account's other programs (see protocol/not_dumpable.h), for good: from then on it holds
  // the secrets. A failure for a folder that is a
  // link, not a directory or another user's is remembered: unsafe_default_folder().
  static Result<Vault> open_default();
  // The folder is prepared and locked before the key store is read; a key is made only when
  // neither a key nor vault.bin exists, is never written over one found, and is read back
  // before use.
  static Result<Vault> open_in(const std::filesystem::path& folder, KeyStore& store);
  // Locks, reads vault.bin or starts empty, records "opened", saves.
  static Result<Vault> open(const std::filesystem::path& vault_file, const SecretBytes& key,
                            std::string protection);

  // {audit, limitation, protection, secrets}: names only, never a value. Records nothing.
  nlohmann::ordered_json list() const;
  Status put(std::string_view name, std::string_view value);
  // Refuses a name that breaks the name rule ("invalid secret"); an unknown valid name is
  // recorded and succeeds.
  Status remove(std::string_view name);
  // Records the disclosure before handing the values out. `program` is what hash_program
  // answered before the caller took the vault's lock: its failure is this one's, after the
  // names' checks. The program's file is not looked at under the lock: the session host starts
  // it by its path once this has recorded it. Nothing is recorded when a check fails, but for a
  // program that another account could change: that refusal, UNTRUSTED_PROGRAM, is recorded
  // ("release_refused", with the command and the reason) and releases nothing.
  Result<Released> release(const std::vector<std::string>& names,
                           const Result<HashedProgram>& program,
                           const std::vector<std::string>& arguments);
  Status launched(std::string_view session);

 private:
  Vault() = default;
  static Result<Vault> open_locked(const std::filesystem::path& vault_file, const SecretBytes& key,
                                   std::string protection, LockFile lock);
  template <class Change>
  Status update(Change&& change);
  Status save(const Contents& contents) const;

  SecretBytes key_;
  std::filesystem::path file_;
  Contents contents_;
  LockFile lock_;
  std::string protection_;
};

}  // namespace qel::desktop::vault
