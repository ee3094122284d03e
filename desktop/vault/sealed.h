#pragma once
// The sealed form of vault.bin: a 12-byte nonce, the AES-256-GCM ciphertext of the document,
// the 16-byte tag; the associated data is the fixed tag "qel-vault-v1". No header, no version.

#include <array>
#include <string>
#include <string_view>

#include "desktop/vault/secret_bytes.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

inline constexpr std::string_view ASSOCIATED_DATA = "qel-vault-v1";
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;

using Nonce = std::array<unsigned char, NONCE_SIZE>;

// Ciphertext followed by the tag; "vault encryption failed" when sealing fails.
Result<std::string> seal(const SecretBytes& key, const Nonce& nonce, std::string_view plaintext);

// The whole file (nonce, ciphertext, tag) opened with the key; "vault authentication failed"
// for a changed byte, another key or tag, or fewer than 16 bytes after the nonce. The file must
// hold at least the nonce.
Result<SecretBytes> open_sealed(const SecretBytes& key, std::string_view file);

std::string hex(const unsigned char* bytes, std::size_t size);

}  // namespace qel::desktop::vault
