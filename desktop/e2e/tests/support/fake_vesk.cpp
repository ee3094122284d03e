/*
 * Provides a Python program that stands in for the test runner, and the wait for the record it
 * leaves. The program reports how it was started through a file, and a test steers its lifetime
 * through the environment and a release file.
 */
#include "desktop/e2e/tests/support/fake_vesk.h"

#include <chrono>
#include <thread>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::e2e_test {

std::filesystem::path write_fake_vesk(const std::filesystem::path& folder) {
  const auto path = folder / "qel-vesk";
  // The script looks at its descriptors before it opens any file, so the list holds just what it
  // inherited. It writes the record under a temporary name and renames it, so a reader never sees
  // half of it. The run's name is the script's file name without ".e2e": smoke.e2e gives
  // "smoke-<seconds>".
  testing::write_script(path, R"PY(#!/usr/bin/env python3
import json, os, sys, time
open_fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
stdio = [os.readlink("/proc/self/fd/%d" % fd) for fd in range(3)]
record = os.environ["FAKE_VESK_RECORD"]
with open(record + ".tmp", "w") as out:
    json.dump({"args": sys.argv[1:], "seat": os.environ.get("QEL_SEAT"), "fds": open_fds,
               "stdio": stdio, "pid": os.getpid()}, out)
os.rename(record + ".tmp", record)
name = os.path.basename(sys.argv[2])[:-len(".e2e")]
run = os.path.join(os.environ["QEL_HOME"], "e2e", "%s-%d" % (name, time.time()))
os.makedirs(run, exist_ok=True)
with open(os.path.join(run, "steps.jsonl"), "w") as steps:
    steps.write('{"step":"open"}\n')
# Lives its seconds, or less once the test releases it (a file beside the record).
end = time.monotonic() + float(os.environ.get("FAKE_VESK_SECONDS", "0"))
while time.monotonic() < end and not os.path.exists(record + ".release"):
    time.sleep(0.02)
with open(os.path.join(run, "result.json"), "w") as result:
    result.write('{"passed":true}')
)PY");
  return path;
}

nlohmann::json wait_record(const std::filesystem::path& record) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(record)) {
      // Existence is enough to start reading because the rename puts the whole record in place at
      // once. Text that is no JSON gives a discarded value instead of an exception.
      return nlohmann::json::parse(testing::read_file(record), nullptr, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Converts to JSON null, so a caller's is_object() check fails after a timeout.
  return nullptr;
}

}  // namespace qel::desktop::e2e_test
