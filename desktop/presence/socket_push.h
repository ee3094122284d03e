#pragma once
// A best-effort line to a local listener on a Unix stream socket (the presence socket). The
// listener is an outside program in a directory nobody checks, so the push is bounded and
// picky: connect at most about 1 s, each send at most 1 s, and nothing is written unless the
// listener runs as this service's own effective user. Every failure is silent.

#include <filesystem>
#include <string_view>

namespace qel::desktop {

// Writes `line` and "\n" in one send, then closes. True when every byte was written.
bool push_line(const std::filesystem::path& socket_path, std::string_view line);

}  // namespace qel::desktop
