#pragma once
// The sealed form of vault.bin: a 12-byte nonce, the AES-256-GCM ciphertext of the document,
// the 16-byte tag; the associated data is the fixed tag "qel-vault-v1". No header, no version.

#include <array>
#include <cstdint>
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

// What file_sha256 answers for anything but a regular file: a device, a FIFO or a folder has no
// content to fingerprint, and /dev/zero would never end.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// The largest file file_sha256 fingerprints: its hash is taken with the vault's lock held, so
// a bigger one (a sparse file can claim any size) would keep every vault request and a stop
// waiting. Real programs are far smaller.
inline constexpr std::uint64_t PROGRAM_LIMIT = 256ULL << 20;
inline constexpr std::string_view PROGRAM_TOO_LARGE = "program too large";

// 64 lower-case hexadecimal digits of the SHA-256 of a regular file's whole content, or the
// read's error; NOT_A_REGULAR_FILE for anything else, judged on the opened descriptor;
// PROGRAM_TOO_LARGE for a file over PROGRAM_LIMIT bytes, judged before reading and again while
// reading, so a file that grows meanwhile is refused too.
Result<std::string> file_sha256(const std::string& path);

std::string hex(const unsigned char* bytes, std::size_t size);

}  // namespace qel::desktop::vault
