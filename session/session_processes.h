#pragma once
// The processes of a session's terminal: every live process whose session is the one its
// program leads (the keeper starts the program as the leader of a session of its own), with
// its background jobs and whatever they started, double-forked ones included. Zombies have
// ended and are left out.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::session {

struct SessionProcess {
  pid_t pid = 0;
  std::string name;  // the program's short name, as /proc shows it
};

std::vector<SessionProcess> session_processes(pid_t session);

// What closing a terminal does to its processes: a hangup, then a continue so that stopped ones
// see it, to each of them.
void hang_up_session(pid_t session);

}  // namespace qel::session
