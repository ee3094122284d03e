/*
 * Builds throwaway folders and fake /proc trees out of ordinary files. ProcFixture writes the
 * machine-wide files when constructed, then machine and add rewrite single parts through
 * write_file, so a test can change the figures between two readings. The tree is not deleted by
 * ProcFixture itself; a TempDir holding it does that.
 */
#include "resources/tests/support/proc_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qel::resources::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/qel-resources-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content, int mode) {
  std::filesystem::create_directories(path.parent_path());
  // open applies the umask and ignores mode for an existing file, hence the fchmod below: 0666
  // under umask 022 would otherwise give 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    throw std::runtime_error("short write " + path.string());
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ProcFixture::ProcFixture(const std::filesystem::path& root) : root_(root) {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(root_ / "self");  // not a pid: passed over
  write_file(root_ / "meminfo",
             "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    400 kB\n"
             "SwapTotal:       300 kB\nSwapFree:        200 kB\n");
  write_file(root_ / "uptime", "12345.67 999.00\n");
  machine(0, 0);
}

void ProcFixture::machine(std::uint64_t busy, std::uint64_t idle, std::uint64_t btime) {
  // busy goes in the user column and idle in the fourth: machine(30, 70) gives "cpu  30 0 0 70 0
  // ...".
  write_file(root_ / "stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                 " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nbtime " +
                                 std::to_string(btime) + "\nprocesses 9\n");
}

void ProcFixture::add(const FixtureProcess& p) {
  auto dir = root_ / std::to_string(p.pid);
  std::filesystem::create_directories(dir);
  std::ostringstream stat;
  // The name goes in unescaped, even with spaces or parentheses; start_ticks must stay the 22nd
  // field.
  stat << p.pid << " (" << p.name << ") S " << p.ppid << " 1 1 0 -1 4194560 0 0 0 0 " << p.utime
       << ' ' << p.stime << " 0 0 20 0 1 0 " << p.start_ticks << ' ' << p.vsize << ' '
       << p.rss_pages << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  write_file(dir / "stat", stat.str());
  write_file(dir / "status", "Name:\tx\n" + p.status + "Threads:\t1\n");
  // Adding a pid again replaces it: an old "io" must not outlive an empty p.io, and create_symlink
  // fails if the link exists.
  std::filesystem::remove(dir / "io");
  if (!p.io.empty()) write_file(dir / "io", p.io);
  for (auto [name, target] : {std::pair{"exe", p.exe}, std::pair{"cwd", p.cwd}}) {
    std::filesystem::remove(dir / name);
    if (!target.empty()) std::filesystem::create_symlink(target, dir / name);
  }
}

void ProcFixture::remove(std::uint32_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

}  // namespace qel::resources::testing
