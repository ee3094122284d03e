/*
 * Offers a fill for a caller's span and a template that returns either a full array or the fill's
 * error.
 */
#pragma once
// Random bytes from the system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/result.h"

namespace qel::session {

Status fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  QEL_TRY(fill_random(bytes));
  return bytes;
}

}  // namespace qel::session
