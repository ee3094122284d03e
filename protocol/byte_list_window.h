#pragma once
// The bulk of a byte list in JSON ("72,101,108,108,111,…"), read 64 bytes of text at a time:
// a frame of 16,384 bytes is some 60,000 bytes of text, and reading it element by element
// took most of a keeper round trip.

#include <cstddef>
#include <cstdint>

namespace qel::protocol::json {

// The text a window reader looks at: kByteWindow bytes, plus up to 4 more that it loads
// while converting the last element (their values do not matter).
inline constexpr std::size_t kByteWindow = 64;
inline constexpr std::size_t kByteWindowReach = kByteWindow + 4;
// At most this many elements fit in one window ("0," is the shortest).
inline constexpr std::size_t kByteWindowElements = kByteWindow / 2;

// Reads the elements at the start of `text` that are plain and end with a comma within the
// window: one to three digits without a leading zero, at most 255, and no whitespace. Stops
// before the first other element (the list's last one, one with whitespace, anything
// malformed), which the caller reads and judges on its own. `text` must have
// kByteWindowReach readable bytes. Returns the bytes of text consumed (0 when the first
// element is not plain) and writes the elements to `out`, `count` of them.
std::size_t read_byte_window(const char* text, std::uint8_t* out, std::size_t& count);

// The two ways read_byte_window works, which must agree: with 64-byte vector instructions where
// the processor has them (AVX-512 with VBMI2), else 16 bytes at a time.
bool wide_windows_available();
std::size_t read_byte_window_wide(const char* text, std::uint8_t* out, std::size_t& count);
std::size_t read_byte_window_portable(const char* text, std::uint8_t* out, std::size_t& count);

}  // namespace qel::protocol::json
