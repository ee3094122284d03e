/*
 * Examines a vault's files without the service's help: Python decrypts, OpenSSL hashes, and the
 * file system gives modes and contents. Failures come back as plain values, "" for text and 0 for
 * a mode, so a test that expects something has to compare with it.
 */
#include "desktop/vault/tests/support/vault_files.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qel::desktop::vault::testing {
namespace {

// A file that cannot be opened gives "", just as an empty one does.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hex_of(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // `unsigned char` keeps bytes from 0x80 up from becoming negative indexes. 0xAF gives digits[10]
  // and digits[15], "af".
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace

// The file is a 12-byte nonce followed by the ciphertext with its tag. The key travels as
// hexadecimal digits because raw bytes could hold a zero or a quote, which a command line cannot
// carry.
std::string open_with_key(const std::filesystem::path& vault_file, const std::string& key) {
  std::string command =
      "python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "plain = AESGCM(bytes.fromhex(sys.argv[2])).decrypt(data[:12], data[12:], "
      "b\"qel-vault-v1\")\n"
      "sys.stdout.buffer.write(plain)' '" +
      vault_file.string() + "' " + hex_of(key) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  ::pclose(pipe);
  // The exit status is not needed: Python prints only after decrypt() has accepted the tag, so a
  // wrong key leaves `out` empty.
  return out;
}

std::string open_independently(const std::filesystem::path& vault_file,
                               const std::filesystem::path& key_file) {
  return open_with_key(vault_file, slurp(key_file));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 sets `length` to 32, which hex_of turns into 64 digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_of(std::string(reinterpret_cast<const char*>(digest), length));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reports on a link itself, not on its target.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

bool any_file_contains(const std::filesystem::path& root, const std::string& needle) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_regular_file follows links, so a link to a file passes it and needs the second test.
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (slurp(it->path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qel::desktop::vault::testing
