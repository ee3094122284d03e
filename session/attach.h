#pragma once
// `qel-terminal attach`: the user's terminal connected to a session in raw mode. It takes the
// typing lease (or redeems a handoff ticket), replays the retained output and follows new
// output, sends each key press once as numbered `input`, follows window resizes and detaches
// on Ctrl-]. The lease is released whatever ends the attach.

#include <optional>
#include <string>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::session {

inline constexpr std::string_view kHistoryTruncated =
    "\r\n[history truncated: full screen reconstruction not available yet]\r\n";

// Success for an `ack`, whatever its duplicate flag; otherwise an error that shows the response.
Status ensure_ack(const protocol::Response& response);

// The ticket in a handoff file for the session (the file is read up to one byte past its limit).
Result<std::string> read_handoff_file(const std::string& path, const std::string& id);

// Works on the terminal of standard input and output.
Status attach(const std::string& state_dir, const std::string& id, bool takeover,
              const std::optional<std::string>& handoff_file);

}  // namespace qel::session
