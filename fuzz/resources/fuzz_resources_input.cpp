// The first byte picks the reader; the rest is what the outside program or /proc gave.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "resources/attribution.h"
#include "resources/discovery.h"
#include "resources/model.h"
#include "resources/proc_reader.h"
#include "resources/text.h"

namespace {

using namespace qel::resources;

const std::filesystem::path& root() {
  static const std::filesystem::path path = [] {
    // Every input rewrites these files: give TMPDIR a memory file system for long runs
    // (a truncate on a disk mounted with discard waits for the device).
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qel-resources-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "net");
    std::filesystem::create_directories(std::filesystem::path(pattern) / "7");
    return std::filesystem::path(pattern);
  }();
  return path;
}

void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(root(), ignored);
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

void check_line(const Snapshot& snapshot) {
  if (!valid_utf8(to_json(snapshot))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Registered once the folder's name is made, so that the removal runs before the name is
  // destroyed at exit.
  (void)root();
  std::atexit(remove_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Snapshot snapshot;
  switch (data[0] % 3) {
    case 0:
      snapshot.services = discovery::services(text);
      break;
    case 1: {
      write(root() / "net/tcp", text);
      std::filesystem::remove(root() / "net/tcp6");
      auto ports = discovery::ports(root());
      if (ports) {
        for (const auto& [pid, addresses] : *ports) {
          Process p;
          p.pid = pid;
          p.ports = addresses;
          snapshot.processes.push_back(p);
        }
      }
      break;
    }
    default: {
      auto half = text.size() / 2;
      write(root() / "7/stat", text.substr(0, half));
      write(root() / "7/status", text.substr(half));
      write(root() / "stat", text.substr(half));
      ProcReader reader(root());
      reader.refresh();
      reader.refresh();
      for (const auto& figures : reader.processes()) {
        Process p;
        p.pid = figures.pid;
        p.name = lossy_utf8(figures.name);
        p.cpu = figures.cpu;
        p.footprint = figures.footprint;
        attribute(p, figures.start_ticks, std::nullopt, {});
        snapshot.processes.push_back(p);
      }
      snapshot.cpu = reader.machine().cpu;
      snapshot.groups = aggregate(snapshot.processes);
      break;
    }
  }
  check_line(snapshot);
  return 0;
}
