#pragma once
// The name the application gives the service with --name: the computer's pretty name (from
// /etc/machine-info), else the kernel host name, without control or format characters, at most
// 40 Unicode scalars, "This computer" when nothing is left.

#include <string>
#include <string_view>

namespace qel::app {

inline constexpr std::string_view FALLBACK_HOST_NAME = "This computer";

// The cleaned name; `raw` that is not valid UTF-8 counts as empty.
std::string sanitised_host_name(std::string_view raw);

// PRETTY_HOSTNAME from the text of /etc/machine-info (shell-style assignment, optionally
// quoted), or "" when it is not there.
std::string pretty_host_name(std::string_view machine_info);

// The computer's name as the system gives it: pretty name, else the kernel host name.
std::string computer_name();

}  // namespace qel::app
