#pragma once
// Fixture /proc trees for the reader, and a private temporary folder.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qel::resources::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content, int mode = 0600);
std::string read_file(const std::filesystem::path& path);

struct FixtureProcess {
  std::uint32_t pid;
  std::string name;  // raw bytes
  std::uint32_t ppid = 1;
  std::uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  // "status" lines; empty for a kernel thread.
  std::string status = "RssAnon:\t     100 kB\nVmSwap:\t      20 kB\n";
  std::string io = "read_bytes: 5\nwrite_bytes: 6\n";  // empty: no "io" file
  std::string exe, cwd;                               // link targets; empty: none
};

// A /proc tree: machine files and processes.
class ProcFixture {
 public:
  explicit ProcFixture(const std::filesystem::path& root);
  void machine(std::uint64_t busy, std::uint64_t idle, std::uint64_t btime = 1700000000);
  void add(const FixtureProcess& process);
  void remove(std::uint32_t pid);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace qel::resources::testing
