#pragma once
// Ends what a test started that outlives the process the test waits for: the children a service
// leaves when it is killed, a daemon that forks away from its starter, a keeper and its program.
// A program the test starts in a session of its own keeps all of that in the session, whatever
// groups they form. Every process of the session gets SIGKILL, repeatedly, until none of them
// runs any more; a zombie counts as ended, since only its parent's wait is missing.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace qel::desktop::testing {

void end_session(pid_t session);
// The sessions that `leaders` lead, and the sessions that their children lead in turn (a keeper
// and the program it runs in a session of its own), and the processes `alone`, all together.
void end_sessions_from(std::span<const pid_t> leaders, std::span<const pid_t> alone = {});
inline void end_sessions_from(pid_t leader) { end_sessions_from(std::span(&leader, 1)); }
// Whether the process has ended (exited, a zombie included) within `limit`; it is not reaped.
bool ends_within(pid_t pid, std::chrono::milliseconds limit);
// The session of a running process; none once it has ended.
std::optional<pid_t> session_of(pid_t pid);
// Ends every process running with `state_dir` on its command line, and waits for them: each
// keeper together with its program and whatever that program started in its session.
void stop_keepers(const std::filesystem::path& state_dir);
// The keeper serving session `id` in `state_dir`, from /proc; -1 when none runs.
pid_t keeper_pid(const std::filesystem::path& state_dir, const std::string& id);

}  // namespace qel::desktop::testing
