#pragma once

namespace qel::terminal {

// Whether the terminal library prints `c` as a narrow character of its own: one column, not
// joined to the character before it as a combining mark. Learned from the library itself, 256
// code points at a time on first use, so the screen's own printing agrees with it by
// construction. Characters beyond the Basic Multilingual Plane answer false. Thread-safe.
bool library_prints_narrow(char32_t c);

}  // namespace qel::terminal
