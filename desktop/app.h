#pragma once
// The desktop service's shared state: built once at start-up, shared by every handler, never
// replaced. All fields but the three locked values and the three self-guarding registries are
// read-only once serving begins.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/external/control.h"
#include "desktop/peers/devices.h"
#include "desktop/external/hosts.h"
#include "desktop/external/stops.h"
#include "desktop/external/poll.h"
#include "desktop/iterm/iterm_bridge.h"
#include "desktop/vault/vault.h"

namespace qel::desktop {

// A value behind an ordinary blocking mutex. Build a new value first and swap it in under the
// lock, so a throwing step never leaves it half changed.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// The newest resource-monitor snapshot, shared with the reader thread.
using ResourceValue = Locked<nlohmann::json>;

struct App {
  std::string name;                           // --name
  std::string kind;                           // --kind: "laptop", "server" or "phone"
  std::vector<devices::Device> devices;       // paired devices
  std::vector<external::Host> hosts;          // external hosts
  external_poll::Views views;                 // open long-poll views
  control::Grants grants;                     // typing-control grants
  external::Stops stops;                      // stop records of external sessions
  Locked<std::optional<vault::Vault>> vault;  // absent: disabled, shared view or not opened
  std::shared_ptr<ResourceValue> resources = std::make_shared<ResourceValue>();
  std::string capability;  // 64 hex digits, the bearer
  std::string url;         // "http://" + bound address
  std::filesystem::path state_dir;    // sockets, logs and what lives as long as the sessions
  std::filesystem::path lasting_dir;  // what outlives a restart: stores, recipes, labels, ...
  std::filesystem::path session_binary;  // the session host program
  Locked<std::optional<Bridge>> bridge;  // the iTerm bridge, absent when not running
  bool attach_only = false;              // shared view: owner-only operations are refused

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

// The host daemon's host-read socket (--host-read-socket): set at most once by start-up, before
// serving, and only read afterwards, without a lock. Empty when the option was not given.
const std::filesystem::path& host_read_socket();
void set_host_read_socket(std::filesystem::path path);

}  // namespace qel::desktop
