#include "fake_bn.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qel::desktop::decide::testing {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char* SCRIPT = R"(#!/bin/sh
[ "$1" = "--home" ] || exit 90
home=$2
shift 2
[ -d "$home" ] || exit 91
line=""
for arg in "$@"; do line="$line|$arg"; done
printf '%s\n' "${line#|}" >> "$home/argv.log"
mode=""
[ -f "$home/mode" ] && mode=$(cat "$home/mode")
set -- $mode
case "$1" in
  sleep) sleep "$2" ;;
  stdout) head -c "$2" /dev/zero | tr '\0' x; exit 0 ;;
  stderr) head -c "$2" /dev/zero | tr '\0' x >&2 ;;
  not-utf8) printf '\377'; exit 0 ;;
  grandchild) sleep 30 & ;;
esac
cat "$home/doc.json"
[ "$1" = "exit" ] && exit "$2"
exit 0
)";

}  // namespace

FakeBn::FakeBn(const fs::path& folder, bool with_seat, const std::string& handle)
    : program_(folder / "bn"), home_(folder / "bn-home") {
  write_text(program_, SCRIPT);
  ::chmod(program_.c_str(), 0700);
  fs::create_directories(home_);
  if (with_seat) write_text(home_ / "config.json", "{\"handle\":\"" + handle + "\"}");
  document("{}");
}

void FakeBn::document(const std::string& json) const { write_text(home_ / "doc.json", json); }

void FakeBn::mode(const std::string& mode) const { write_text(home_ / "mode", mode); }

void FakeBn::remove_seat() const { fs::remove(home_ / "config.json"); }

std::vector<std::vector<std::string>> FakeBn::runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream log(home_ / "argv.log");
  std::string line;
  while (std::getline(log, line)) {
    std::vector<std::string> arguments;
    std::stringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) arguments.push_back(part);
    runs.push_back(arguments);
  }
  return runs;
}

void FakeBn::clear_runs() const { fs::remove(home_ / "argv.log"); }

}  // namespace qel::desktop::decide::testing
