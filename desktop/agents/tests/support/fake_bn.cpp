#include "fake_bn.h"

#include <sys/stat.h>

#include <fstream>

#include "argv_log.h"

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
verb=$1
second=$2
[ "$1" = "--op-id" ] && verb=$3
op=""; before="first"; previous=""
for arg in "$@"; do
  line="$line|$arg"
  [ "$previous" = "--op-id" ] && op=$arg
  [ "$previous" = "--before" ] && before=$arg
  previous=$arg
done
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
  refuse)
    if [ "$verb" = "say" ]; then
      mkdir -p "$home/ops"
      printf '{"outcome":{"ok":false}}' > "$home/ops/$op.json"
      exit 1
    fi ;;
esac
document="$home/doc.json"
if [ "$verb" = "get" ] && [ -f "$home/get-$second.json" ]; then
  document="$home/get-$second.json"
elif [ "$verb" = "read" ] && [ -f "$home/page-$before.json" ]; then
  document="$home/page-$before.json"
elif [ -f "$home/doc-$verb.json" ]; then
  document="$home/doc-$verb.json"
fi
cat "$document"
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

void FakeBn::document_for(const std::string& name, const std::string& json) const {
  write_text(home_ / (name + ".json"), json);
}

void FakeBn::mode(const std::string& mode) const { write_text(home_ / "mode", mode); }

void FakeBn::remove_seat() const { fs::remove(home_ / "config.json"); }

std::vector<std::vector<std::string>> FakeBn::runs() const {
  return desktop::testing::read_argv_log(home_ / "argv.log");
}

void FakeBn::clear_runs() const { fs::remove(home_ / "argv.log"); }

}  // namespace qel::desktop::decide::testing
