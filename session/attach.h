#pragma once
// `qel-terminal attach`: the user's terminal connected to a session in raw mode. It takes the
// typing lease (or redeems a handoff ticket), replays the retained output and follows new
// output, sends each key press and paste once as numbered `input` (keys as xterm sends them, in
// the cursor-key mode the session set; mouse reports only when the session asked for them, in
// its encoding), follows window resizes (within the largest size a session takes) and detaches
// on Ctrl-]. Where the retained output no longer reaches back to the start, it draws
// the keeper's screen instead and follows on from there. Whatever ends the attach (Ctrl-], the
// session's end, a failure, a hangup or termination signal), the terminal is put back as it
// was, modes the session turned on included, and the lease is released.

#include <optional>
#include <string>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::session {

// Success for an `ack`, whatever its duplicate flag; otherwise an error that shows the response.
Status ensure_ack(const protocol::Response& response);

// The ticket in a handoff file for the session (the file is read up to one byte past its limit).
Result<std::string> read_handoff_file(const std::string& path, const std::string& id);

// Works on the terminal of standard input and output.
Status attach(const std::string& state_dir, const std::string& id, bool takeover,
              const std::optional<std::string>& handoff_file);

}  // namespace qel::session
