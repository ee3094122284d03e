/*
 * Writes a small shell script that plays the queueing client and reads back the log it keeps.
 * Script, mode file and log share one folder, which the script finds from its own path.
 */
#include "fake_codex.h"

#include <sys/stat.h>

#include <fstream>

#include "argv_log.h"

namespace qel::desktop::bridge_delivery::testing {

namespace fs = std::filesystem;

namespace {

// The call is logged before its form is checked, so a malformed one shows in the log and exits
// with 2. The thread is saved before "set" replaces the arguments with the mode's words: "other
// t2" makes $1 "other" and $2 "t2".
const char* SCRIPT = R"(#!/bin/sh
folder=$(dirname "$0")
line=""
for arg in "$@"; do line="$line|$arg"; done
printf '%s\n' "${line#|}" >> "$folder/codex.log"
[ "$1" = "queue" ] && [ "$2" = "--thread" ] && [ "$4" = "--message" ] || exit 2
thread=$3
mode=""
[ -f "$folder/codex.mode" ] && mode=$(cat "$folder/codex.mode")
set -- $mode
case "$1" in
  sleep) sleep "$2" ;;
  other) thread=$2 ;;
esac
printf 'Queued message m-1 for thread %s.\n' "$thread"
[ "$1" = "fail" ] && exit 1
exit 0
)";

}  // namespace

FakeCodex::FakeCodex(const fs::path& folder) : program_(folder / "codex"), folder_(folder) {
  std::ofstream(program_, std::ios::trunc) << SCRIPT;
  ::chmod(program_.c_str(), 0700);
}

// Replaces the previous mode; an empty string restores the plain answer.
void FakeCodex::mode(const std::string& mode) const {
  std::ofstream(folder_ / "codex.mode", std::ios::trunc) << mode;
}

std::vector<std::vector<std::string>> FakeCodex::runs() const {
  return desktop::testing::read_argv_log(folder_ / "codex.log");
}

}  // namespace qel::desktop::bridge_delivery::testing
