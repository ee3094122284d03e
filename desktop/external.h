#pragma once
// External terminal hosts: what start-up and the service state need of them. The hosts' own
// rules, their tunnels and routes come with the external-host subsystem.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::external {

struct Host {
  std::string id;
};

// The in-memory stop records of external sessions; empty at start, guards itself.
class Stops {
 public:
  Stops() = default;
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

 private:
  std::mutex mutex_;
};

// The hosts of <state_dir>/external-hosts.json; none when the file does not exist.
Result<std::vector<Host>> load(const std::filesystem::path& state_dir);

// Starts one tunnel supervisor per host with an SSH alias and returns at once.
void supervise_tunnels(const std::vector<Host>& hosts);

}  // namespace qel::desktop::external
