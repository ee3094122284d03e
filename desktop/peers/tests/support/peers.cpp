/*
 * Builds a workspace service that knows its peers from the moment its state directory is filled.
 * The peers must already run, because paired() copies their URL and capability; the entries then
 * become the devices.json text that workspace() writes.
 */
#include "desktop/peers/tests/support/peers.h"

namespace qel::desktop::peers_test {

Paired paired(const std::string& id, SessionService& peer) {
  return Paired{id, peer.process().url(), peer.capability()};
}

std::string devices_file(const std::vector<Paired>& devices) {
  // json::array() makes an empty list dump as [] and not as null.
  json list = json::array();
  for (const Paired& device : devices) {
    list.push_back({{"id", device.id},
                    {"name", device.name},
                    {"kind", device.kind},
                    {"url", device.url},
                    {"capability", device.capability}});
  }
  return json{{"schema", "qel.devices.v1"}, {"devices", list}}.dump();
}

std::unique_ptr<SessionService> workspace(const std::vector<Paired>& devices,
                                          const std::vector<std::string>& extra_options) {
  // The callback holds text by reference, so it has to run before this function returns.
  const std::string text = devices_file(devices);
  return std::make_unique<SessionService>(
      extra_options, [&](const std::filesystem::path& state_dir) {
        testing::write_file(state_dir / "devices.json", text, 0600);
      });
}

std::filesystem::path write_every_process_monitor(const std::filesystem::path& folder) {
  const auto path = folder / "every-process-monitor";
  // The script ends once its parent has changed, so it does not outlive the service that started
  // it. A process name may contain spaces and parentheses, hence the split at the last ")": "7 (a)
  // b) S 1" leaves "S 1", whose second word is the parent pid. Processes that vanish during the
  // scan are skipped.
  testing::write_script(path, R"PY(#!/usr/bin/env python3
import json, os, sys, time
parent = os.getppid()
while os.getppid() == parent:
    processes = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        processes.append({"pid": int(name), "ppid": ppid, "cpu": 1.0, "resident": 4096})
    try:
        print(json.dumps({"at": 4242, "processes": processes}), flush=True)
    except BrokenPipeError:
        sys.exit(0)
    time.sleep(0.2)
)PY");
  return path;
}

}  // namespace qel::desktop::peers_test
