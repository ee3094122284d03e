#pragma once
// Why the service stopped, as it said so itself: a service that cannot start writes "Error: "
// and its message on standard error, and for a file of the owner's the file and what to do on
// the lines after it. The main window shows that, so that a person learns what to fix.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

// The most the application keeps of the service's standard error: its last bytes.
inline constexpr std::size_t STOP_WORDS_KEPT = 16 * 1024;

// What the service wrote from its last line that begins with "Error: " to the end, without that
// prefix and without white space at either end; nothing when no line begins so.
std::optional<std::string> stop_reason(std::string_view errors);

// The text of the window's notice: the reason, then what to do.
std::string stop_notice(const std::string& reason);

}  // namespace qel::app
