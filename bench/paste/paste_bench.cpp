// A paste of lines into `cat > file` without bracketed paste (the terminal sends plain keys):
// through `qel-terminal attach` to a keeper, against the same paste into a bare pseudo-terminal,
// side by side, alternating, median of the runs. The time runs from the first byte typed until
// the file holds every line.
// Usage: paste_bench [SIZE_KB]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ticket.h"
#include "session/client.h"
#include "session/random.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace op = qel::protocol::op;
namespace response = qel::protocol::response;

constexpr int kRuns = 5;
constexpr auto kGiveUp = 300s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines ending in a carriage return, as a terminal sends Enter, `bytes` in all.
std::string paste_of(std::size_t bytes) {
  std::string paste;
  for (int line = 0; paste.size() < bytes; ++line) {
    char number[16];
    std::snprintf(number, sizeof number, "L%05d ", line);
    paste += std::string(number) + "pasted into a program that reads its terminal line by line\r";
  }
  paste.resize(bytes - 1);
  paste += '\r';
  return paste;
}

std::size_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// A process on a new pseudo-terminal of 80 x 24 (or on the null device), in a session of its
// own; the master comes back non-blocking.
pid_t spawn(const std::vector<std::string>& words, int* master) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int slave = -1;
  if (master != nullptr) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (::openpty(master, &slave, nullptr, nullptr, &size) != 0) std::exit(1);
    ::fcntl(*master, F_SETFL, O_NONBLOCK);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (master != nullptr) {
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0), ::dup2(slave, 1), ::dup2(slave, 2);
    } else {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (master != nullptr) ::close(slave);
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Types the paste into the terminal as fast as it takes it, reading what it shows meanwhile,
// until `file` holds `expected` bytes; the seconds that took, or -1.
double type_until_written(int master, const std::string& paste, const std::string& file,
                          std::size_t expected) {
  const auto start = Clock::now();
  std::size_t typed = 0;
  char shown[65536];
  while (file_size(file) < expected) {
    if (seconds_since(start) > std::chrono::duration<double>(kGiveUp).count()) return -1;
    pollfd fds[1] = {
        {master, static_cast<short>(POLLIN | (typed < paste.size() ? POLLOUT : 0)), 0}};
    ::poll(fds, 1, 1);
    while (::read(master, shown, sizeof shown) > 0) {
    }
    if (typed < paste.size()) {
      ssize_t n = ::write(master, paste.data() + typed, paste.size() - typed);
      if (n > 0) typed += static_cast<std::size_t>(n);
    }
  }
  return seconds_since(start);
}

double bare(const std::string& dir, const std::string& paste) {
  const std::string file = dir + "/bare.txt";
  std::filesystem::remove(file);
  int master = -1;
  pid_t pid = spawn({"sh", "-c", "exec cat > " + file}, &master);
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(1ms);
  double elapsed = type_until_written(master, paste, file, paste.size());
  ::close(master);
  end(pid);
  return elapsed;
}

double attached(const std::string& dir, const std::string& paste) {
  const std::string file = dir + "/attached.txt";
  std::filesystem::remove(file);
  const std::string id = qel::core::uuid_v4_hex(qel::session::random_bytes<16>().value());
  pid_t keeper = spawn({QEL_BIN_DIR "/qel-terminal", "--state-dir", dir, "keeper", id, "--", "sh",
                        "-c", "exec cat > " + file},
                       nullptr);
  while (true) {
    auto answer = qel::session::call(dir, id, op::Status{});
    if (answer && std::holds_alternative<response::Status>(*answer)) break;
    std::this_thread::sleep_for(1ms);
  }
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(1ms);
  int master = -1;
  pid_t attach = spawn({QEL_BIN_DIR "/qel-terminal", "--state-dir", dir, "attach", id}, &master);
  // Attached once the attach has put its terminal in raw mode.
  while (true) {
    termios mode{};
    ::tcgetattr(master, &mode);
    if ((mode.c_lflag & ICANON) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  double elapsed = type_until_written(master, paste, file, paste.size());
  ::close(master);
  end(attach);
  (void)qel::session::call(dir, id, op::Stop{});
  end(keeper);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t kilobytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  char pattern[] = "/tmp/qpb-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string paste = paste_of(kilobytes * 1000);

  std::vector<double> bare_times;
  std::vector<double> attach_times;
  for (int run = 0; run < kRuns; ++run) {
    bare_times.push_back(bare(dir, paste));
    attach_times.push_back(attached(dir, paste));
  }
  std::filesystem::remove_all(dir);
  if (std::min(*std::min_element(bare_times.begin(), bare_times.end()),
               *std::min_element(attach_times.begin(), attach_times.end())) < 0) {
    std::fprintf(stderr, "a paste did not arrive whole\n");
    return 1;
  }
  const double bare_s = median(bare_times);
  const double attach_s = median(attach_times);

  double load[3] = {};
  (void)::getloadavg(load, 3);
  std::printf(
      "Paste benchmark: %zu bytes of lines into `cat > file` without bracketed paste, "
      "median of %d runs, side by side; load average %.2f %.2f %.2f\n\n",
      paste.size(), kRuns, load[0], load[1], load[2]);
  std::printf("| %-40s | %-20s | %-10s |\n", "measure", "result", "goal");
  std::printf("| %-40s | %-20s | %-10s |\n", "----------------------------------------",
              "--------------------", "----------");
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.3f s", bare_s);
  std::printf("| %-40s | %-20s | %-10s |\n", "bare pseudo-terminal", figure, "");
  std::snprintf(figure, sizeof figure, "%.3f s", attach_s);
  std::printf("| %-40s | %-20s | %-10s |\n", "through attach and the keeper", figure, "");
  std::snprintf(figure, sizeof figure, "%.2fx", attach_s / bare_s);
  std::printf("| %-40s | %-20s | %-10s |\n", "attach / bare", figure, "<= 3x");
  return 0;
}
