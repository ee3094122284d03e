/*
 * Encrypts a vault document with AES-256-GCM through OpenSSL's EVP calls and opens it again.
 * Sealing returns only ciphertext and tag, while opening expects the nonce in front of them, so
 * the caller has to put the nonce it sealed with ahead of the result. Both directions make their
 * calls in one order: cipher, nonce length, key and nonce, associated data, text, tag. Each
 * direction has a single failure text, which does not tell which step failed.
 */
#include "desktop/vault/sealed.h"

#include <openssl/evp.h>

#include <memory>

namespace qel::desktop::vault {
namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// Two lowercase digits per byte, high half first: 0xAF gives "af", 0x05 gives "05".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// GCM loses its protection when a nonce is used twice with one key, so each call needs a fresh
// nonce.
Result<std::string> seal(const SecretBytes& key, const Nonce& nonce, std::string_view plaintext) {
  const Error failure = fail("vault encryption failed");
  if (key.size() != KEY_SIZE) return failure;
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return failure;
  int length = 0;
  std::string sealed(plaintext.size() + TAG_SIZE, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The cipher is set without key or nonce first, because the nonce length has to be fixed before
  // the nonce is read. An update with a null output takes its input as associated data:
  // authenticated, but not part of the result.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(ASSOCIATED_DATA),
                        static_cast<int>(ASSOCIATED_DATA.size())) != 1) {
    return failure;
  }
  // Sealed in pieces: EVP lengths are ints, and the document may approach 8 MiB.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    int piece = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 20));
    if (EVP_EncryptUpdate(context.get(), out + done, &length, bytes_of(plaintext) + done, piece) !=
        1) {
      return failure;
    }
    done += static_cast<std::size_t>(length);
  }
  if (EVP_EncryptFinal_ex(context.get(), out + done, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + plaintext.size()) !=
          1) {
    return failure;
  }
  return sealed;
}

Result<SecretBytes> open_sealed(const SecretBytes& key, std::string_view file) {
  const Error failure = fail("vault authentication failed");
  if (file.size() < NONCE_SIZE + TAG_SIZE || key.size() != KEY_SIZE) return failure;
  // A file of 100 bytes holds 72 of ciphertext, from byte 12 to 83, and its tag from byte 84.
  const std::size_t size = file.size() - NONCE_SIZE - TAG_SIZE;
  std::string_view ciphertext = file.substr(NONCE_SIZE, size);
  // A copy, since the control call that takes the tag wants a pointer to mutable bytes.
  std::string tag(file.substr(NONCE_SIZE + size));
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return failure;
  SecretBytes plain(size + 16);
  int length = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(file)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(ASSOCIATED_DATA),
                        static_cast<int>(ASSOCIATED_DATA.size())) != 1) {
    return failure;
  }
  std::size_t done = 0;
  while (done < size) {
    int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
    if (EVP_DecryptUpdate(context.get(), plain.data() + done, &length, bytes_of(ciphertext) + done,
                          piece) != 1) {
      return failure;
    }
    done += static_cast<std::size_t>(length);
  }
  // The expected tag goes in before the final step, which checks it.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + done, &length) != 1) {
    return failure;
  }
  // Reached only once the tag has matched. On the failure returns above, the bytes decrypted so
  // far are wiped with their buffer.
  return SecretBytes(plain.data(), size);
}

}  // namespace qel::desktop::vault
