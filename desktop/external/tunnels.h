#pragma once
// SSH tunnels to external hosts: for each host that names an SSH alias, one supervisor thread
// keeps `/usr/bin/ssh -L 127.0.0.1:<url port>:127.0.0.1:<remote_port> <alias>` running for
// the life of the process, waiting 1, 2, 4, ... 30 s between runs, and 1 s again after a run
// of more than 60 whole seconds. Nothing is logged and no tunnel state is kept: a broken
// tunnel shows only as an offline host.
//
// Each ssh child dies with the service (PR_SET_PDEATHSIG, set from the supervisor thread,
// which never ends), gets the null device as standard input, output and error, inherits no
// other descriptor and is reaped by its pid.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/external/hosts.h"

namespace qel::desktop::external {

inline constexpr const char* SSH_PROGRAM = "/usr/bin/ssh";

// The ssh command line without the program: exactly 19 arguments.
std::vector<std::string> ssh_arguments(const std::string& alias, const std::string& forward);

// "127.0.0.1:<url port>:127.0.0.1:<remote_port>".
std::string forward_specification(const Host& host);

// What a supervisor needs of the world, so the back-off can be tested with a fake clock.
class TunnelWorld {
 public:
  virtual ~TunnelWorld() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::seconds delay) = 0;
  // Starts the program and waits until it exits; false when it could not be started.
  virtual bool run(const std::vector<std::string>& argv) = 0;
};

// The real one: the steady clock, a real sleep, and a child that dies with this process.
TunnelWorld& real_tunnel_world();

// Runs one supervisor: `program` with the ssh arguments, forever, or `runs` times when given.
void supervise(TunnelWorld& world, const std::string& program, const std::string& alias,
               const std::string& forward, std::optional<int> runs = std::nullopt);

// Starts one detached supervisor thread per host with an alias, in order, and returns.
void supervise_tunnels(const std::vector<Host>& hosts);

}  // namespace qel::desktop::external
