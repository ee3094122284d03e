#pragma once
// A QR code (error correction level M, 8-bit mode, the smallest version that holds the bytes)
// drawn as an SVG document: dark modules on a light ground, a quiet zone of four modules, at
// least 720 by 720 pixels.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::size_t kQrMinimumPixels = 720;
inline constexpr std::size_t kQrQuietModules = 4;

// Modules as rows of booleans (true = dark), `width` by `width`.
struct QrModules {
  std::size_t width = 0;
  std::vector<bool> dark;
};

Result<QrModules> encode_qr(std::string_view bytes);

// The SVG text of the modules; pure.
std::string qr_svg(const QrModules& modules);

}  // namespace qel::session
