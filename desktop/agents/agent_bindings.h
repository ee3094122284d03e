#pragma once
// Which agent transcript belongs to which terminal session, and which agent (its "mind")
// drives it. Outside programs write `<state_dir>/agents.json` and the bridge records under
// `<state_dir>/codex-bridge/`; the service only reads them, and believes them only when they
// are private files of this user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop::agent_log {

inline constexpr std::string_view PRIVATE_FILE_ERROR = "must be a private file owned by this user";

// The path itself (a final symbolic link not followed) is a regular file of the effective user
// with no group or other permission bits: "must be a private file owned by this user", or the
// operating system's error when the path cannot be examined.
Status private_file(const std::filesystem::path& path);

// 1 to 40 bytes of ASCII lower-case letters, digits or "-".
bool valid_mind(std::string_view text);

// A tool-call id: 1 to 80 bytes of ASCII letters, digits, "_" or "-".
bool id_ok(std::string_view text);

// A bound transcript, already open for reading. It is opened once without blocking (a FIFO
// there holds no thread) and checked on the descriptor, so what was checked is what is read.
struct Transcript {
  std::string path;  // as the binding names it
  std::unique_ptr<OwnedDescriptor> file;
  int fd() const { return file->get(); }
};

// The transcript bound to `session` (an id already checked by the caller), nothing when
// `agents.json` is absent or does not name the session, or the error: "agents.json: must be a
// private file owned by this user", "unsupported agents file", "unsupported agent log
// binding", "agent log must be a file owned by this user", a read or parse error.
Result<std::optional<Transcript>> bound(const std::filesystem::path& state_dir,
                                        std::string_view session);

// The agent's name for the session: the binding's `mind` when the binding file is private, at
// most 64 KiB and binds the session to exactly `transcript_path`; else the `seat` of a private
// bridge record `codex-bridge/<session>.json` that projects into that transcript. Never fails.
std::optional<std::string> mind(const std::filesystem::path& state_dir, std::string_view session,
                                std::string_view transcript_path);

}  // namespace qel::desktop::agent_log
