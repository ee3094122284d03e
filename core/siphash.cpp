/*
 * Hashes a byte stream under a key into 64 bits. The constructor mixes the key into four state
 * words, update passes whole 8-byte words to compress and holds leftover bytes in tail_, and
 * finish works on a copy of the state, so it can be called repeatedly or between updates.
 */
#include "core/siphash.h"

#include <bit>

namespace qel::core {

namespace {

// Builds the word byte by byte, so the result does not depend on host byte order or alignment.
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHash13::SipHash13(const std::array<std::uint8_t, 16>& key) {
  const std::uint64_t k0 = load_le(key.data());
  const std::uint64_t k1 = load_le(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

void SipHash13::compress(std::uint64_t word) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::update(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // Complete a partial word first, then take whole words, then keep the rest.
  while (i < bytes.size() && length_ % 8 != 0) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    compress(load_le(bytes.data() + i));
    length_ += 8;
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * (length_ % 8));
    ++length_;
  }
}

std::uint64_t SipHash13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The top byte holds the total length modulo 256. tail_ has at most seven bytes here, so the two
  // never overlap.
  const std::uint64_t last = (length_ << 56) | tail_;
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qel::core
