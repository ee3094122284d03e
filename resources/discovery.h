#pragma once
// Which processes are services of the user's systemd manager and which listen on TCP ports.
// The job listing runs systemctl; the port listing reads /proc/net/tcp{,6} and the
// processes' descriptors itself. Failures are never fatal: each becomes one sentence.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "resources/bounded_run.h"
#include "resources/model.h"

namespace qel::resources::discovery {

using PortMap = std::map<std::uint32_t, std::vector<std::string>>;

struct Sources {
  std::string systemctl = "/usr/bin/systemctl";
  std::filesystem::path proc = "/proc";
  RunLimits limits;
};

struct Result {
  std::vector<Service> services;
  PortMap ports;
  std::vector<std::string> issues;  // the job listing's first
};

// The program's standard output as text, or the issue sentence.
qel::Result<std::string> read(const std::string& program, const std::vector<std::string>& args,
                              const RunLimits& limits = {});

// The jobs of `systemctl --user show --property=Id,MainPID,ExecMainStatus` output, one block
// of KEY=VALUE lines per unit, in printed order.
std::vector<Service> services(std::string_view text);

// Listening TCP sockets of /proc/net/tcp and tcp6, by the process holding them. A missing
// tcp6 file (no IPv6) counts as empty; any other read failure is "<file>: <error>".
qel::Result<PortMap> ports(const std::filesystem::path& proc);

// The job listing, then the port listing.
Result discover(const Sources& sources = {});

}  // namespace qel::resources::discovery
