#pragma once
// Checks of a vault from outside the service: vault.bin opened with Python's own AES-GCM
// (python3-cryptography) using the stored key and the associated-data tag, file modes, and a
// search for a value in every file under a folder.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qel::desktop::vault::testing {

// The plaintext of `vault_file` opened independently with `key_file`'s bytes, or "" when it
// does not open.
std::string open_independently(const std::filesystem::path& vault_file,
                               const std::filesystem::path& key_file);
// The same with the key given as bytes.
std::string open_with_key(const std::filesystem::path& vault_file, const std::string& key);

mode_t mode_of(const std::filesystem::path& path);
// 64 lower-case hexadecimal digits, as the audit records a program's hash.
std::string sha256_hex(const std::string& bytes);
// True when any file under `root` holds `needle` (links are not followed).
bool any_file_contains(const std::filesystem::path& root, const std::string& needle);

}  // namespace qel::desktop::vault::testing
