#pragma once
// The files of a session live in one private state directory: `<id>.sock`, `<id>.log` and
// `<id>.recipe.json`. These helpers check the directory and form the paths.

#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::string_view kInvalidSessionId = "invalid session ID";
inline constexpr std::string_view kSocketPathTooLong =
    "state directory too long for a portable Unix socket; use a shorter path";
inline constexpr std::string_view kUnsafeStateDir =
    "state directory must be a real directory owned by you with mode 0700";
inline constexpr std::size_t kMaxSocketPath = 100;

// "/tmp/qel-terminal-<effective uid>".
std::string default_state_dir();

// Creates a missing directory with mode 0700 (one level, parents must exist), then accepts it
// only when it is a real directory (a symbolic link is refused) owned by the effective user
// with no group or other permission bits. An existing directory is never changed.
Status secure_dir(const std::string& path);

// 32 ASCII hexadecimal digits of either case.
bool valid_id(std::string_view id);

// `<state_dir>/<id>.sock`, at most 100 bytes as formed; nothing is touched on disk.
Result<std::string> socket_path(const std::string& state_dir, std::string_view id);

// `<state_dir>/<id>.recipe.json`; the id is not checked.
std::string recipe_path(const std::string& state_dir, std::string_view id);

}  // namespace qel::session
