#pragma once
// Where the vault's 32-byte master key lives. Two stores, chosen by QEL_VAULT_KEY_STORE and
// never by falling back from one to the other: "secret-service" (the default) keeps the key as
// a binary secret in the user's Secret Service, "file" in a private key file. A store that
// cannot be reached is an error, so the vault stays closed rather than pairing an existing
// vault.bin with a new key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/vault/secret_bytes.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// The vault's fixed identifier in the key store (service attribute), and the account.
inline constexpr const char* KEY_SERVICE = "dev.qel-terminal.vault.v1";
inline constexpr const char* KEY_ACCOUNT = "master";

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, whatever its length; none when no key is stored.
  virtual Result<std::optional<SecretBytes>> read() = 0;
  // Stores a new key where none is; an existing key is never replaced (a store that finds one
  // leaves it, and the caller reads back what is there).
  virtual Status create(const SecretBytes& key) = 0;
  // The `protection` text of the vault's list.
  virtual std::string protection() const = 0;
};

// The key in the Secret Service: attributes service = KEY_SERVICE, account = "master", looked
// up without asking to unlock (a locked keyring is an error).
std::unique_ptr<KeyStore> secret_service_store();

// The key as 32 raw bytes in `folder`/master.key (0600 file in a 0700 folder).
std::unique_ptr<KeyStore> key_file_store(std::filesystem::path folder);

// What the key file store answers when its folder is a link, not a directory or another user's.
inline constexpr const char* UNSAFE_KEY_FOLDER = "unsafe vault key folder";

// The key file store's folder: $XDG_CONFIG_HOME/qel-terminal/vault-key (default ~/.config).
Result<std::filesystem::path> key_file_folder();

// The store that QEL_VAULT_KEY_STORE names ("secret-service" when unset), the key file in
// $XDG_CONFIG_HOME/qel-terminal/vault-key (default ~/.config); any other value is an error.
Result<std::unique_ptr<KeyStore>> key_store_from_environment();

}  // namespace qel::desktop::vault
