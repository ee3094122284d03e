#pragma once
// The end-to-end browser tests of <QEL_HOME>: scripts in e2e-tests/<name>.e2e, runs recorded by
// the outside test runner (`qel-vesk test <script>`) in e2e/<name>-<unix seconds>/ with
// result.json and steps.jsonl, and e2e/.<name>.running holding the pid of the latest started run.
// Nothing is kept in memory; every call reads the directories afresh. Starts are serialised in
// the process, so two overlapping starts of one test cannot both pass the running check.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::tests_view {

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool valid_name(std::string_view name);

std::filesystem::path tests_dir(const std::filesystem::path& dir);
std::filesystem::path lock(const std::filesystem::path& dir, std::string_view name);

// The lock names a live process (pid above 0; signal 0 succeeds).
bool running(const std::filesystem::path& dir, std::string_view name);

// Run directories of the test, newest start first: <name>-<u64> only, so "checkout-flow-300" is
// a run of "checkout-flow" and never of "checkout".
std::vector<std::filesystem::path> runs_of(const std::filesystem::path& dir,
                                           std::string_view name);

// {"result", "started", "state"} and, when asked, "steps".
nlohmann::json run_view(const std::filesystem::path& run, bool with_steps);

// {"dir", "tests": summaries by name}.
nlohmann::json list_in(const std::filesystem::path& dir);
nlohmann::json list();

// {"name", "running", "runs": the 10 newest with steps}, or the refusal.
Result<nlohmann::json> runs_in(const std::filesystem::path& dir, std::string_view name);
Result<nlohmann::json> runs(std::string_view name);

// Starts `<program> test <script>` with QEL_SEAT=tests and the null device on its standard
// streams, writes the lock and reaps the child on a detached thread: {"ok", "started"}, or the
// refusal ("<name> is already running" among them).
Result<nlohmann::json> start_in(const std::filesystem::path& dir, std::string_view name);
Result<nlohmann::json> start(std::string_view name);

// QEL_VESK_BIN when set and UTF-8, else .local/bin/qel-vesk in HOME (in the working directory
// without HOME); a value without "/" is looked up on PATH.
std::filesystem::path program();

}  // namespace qel::desktop::tests_view
