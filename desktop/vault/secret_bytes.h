#pragma once
// Bytes of a key or of a vault's plaintext: wiped when they go out of scope, so no copy of a
// secret lingers in freed memory.

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qel::desktop::vault {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes other) noexcept {
    wipe();
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~SecretBytes() { wipe(); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const {
    return size() == other.size() && CRYPTO_memcmp(data(), other.data(), size()) == 0;
  }

 private:
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<unsigned char> bytes_;
};

// Wipes a text that held a secret (a serialised document, an environment entry).
inline void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace qel::desktop::vault
