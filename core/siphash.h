#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.

#include <array>
#include <cstdint>
#include <span>

namespace qel::core {

// Feeds bytes in pieces; the result equals one hash over their concatenation.
class SipHash13 {
 public:
  explicit SipHash13(const std::array<std::uint8_t, 16>& key = {});
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // bytes not yet forming a whole word, little-endian
  std::uint64_t length_ = 0;  // every byte fed so far
};

}  // namespace qel::core
