#pragma once
// The pinned workspace: a private file, named by the bundle key "QELWorkspaceConfig", holding
// a JSON object of strings with "address" and "capability". Every refusal looks the same to
// the person (one title, no reason), so the reader answers only "the workspace" or nothing.

#include <optional>
#include <string>
#include <string_view>

#include "app/logic/workspace_address.h"

namespace qel::app {

inline constexpr std::size_t PINNED_FILE_LIMIT = 4095;

// Judges the file's text (already read): object of string values only, the two keys, a
// capability of 64 hexadecimal digits, and "http://" + address + "/#" + capability a loopback
// URL with a port.
std::optional<WorkspaceAddress> pinned_workspace_from_text(std::string_view text);

// Opens the path as given (no "~" expansion) without following a final symbolic link or
// blocking on a FIFO, and judges the opened file: a regular file of the real user, no group or
// other permission bit, at most 4,095 bytes, then its text as above.
std::optional<WorkspaceAddress> read_pinned_workspace(const std::string& path);

}  // namespace qel::app
