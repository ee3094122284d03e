/*
 * Stages a throwaway owner folder around a fake helper and times bare round trips to that helper.
 * The benchmarks keep an OwnerFolder alive while they run and hand its configuration path to
 * raw_round_trips. That function launches the helper once, then sends one request line and waits
 * for its reply line before the next, so requests never overlap.
 */
#include "bench/owner/support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qel::bench::owner {

OwnerFolder::OwnerFolder(const std::string& fake) {
  char pattern[] = "/dev/shm/qel-owner-bench-XXXXXX";
  folder = mkdtemp(pattern);
  environment.home = folder;
  environment.data_home = folder / "data";
  std::filesystem::create_directories(environment.owner_folder());
  std::ofstream(environment.default_configuration()) << "{}";
  chmod(environment.default_configuration().c_str(), 0600);
  // The fake lives in the source tree; the controller looks for it in its executables folder.
  executables = folder / "bin";
  std::filesystem::create_directories(executables);
  std::filesystem::create_symlink(fake, executables / "qel-terminal-vesk-owner");
}

OwnerFolder::~OwnerFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

double ms(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<double> raw_round_trips(const std::string& fake, const std::string& config,
                                    const std::string& op, int runs, double* first_with_launch) {
  const auto launched = Clock::now();
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on 0 and 1, while the original pipe ends close at exec, so the
  // helper holds no stray copies.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const char* argv[] = {fake.c_str(), "--config", config.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, fake.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing these, a helper that died would leave the read below blocked instead of at end
  // of file.
  close(input[0]);
  close(output[1]);
  std::vector<double> times;
  std::string buffer;
  for (int i = 0; spawned == 0 && i < runs; ++i) {
    // Adding `i` to a 12-digit base keeps the last UUID group at full length: run 5 ends in
    // 100000000005.
    const std::string line = R"({"op":")" + op + R"(","id":"00000000-0000-4000-8000-)" +
                             std::to_string(100000000000 + i) + "\"}\n";
    const auto start = Clock::now();
    // A failed or short exchange ends the loop, so the result may hold fewer than `runs` times.
    if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    char chunk[65536];
    while (buffer.find('\n') == std::string::npos) {
      const ssize_t got = read(output[0], chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (buffer.find('\n') == std::string::npos) break;
    // Exceptions are off: bad JSON gives a discarded value, which is not an object. Parsing is
    // part of the measured time.
    const auto reply = nlohmann::json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
    buffer.erase(0, buffer.find('\n') + 1);
    if (!reply.is_object()) break;
    times.push_back(ms(Clock::now() - start));
    if (first_with_launch && i == 0) *first_with_launch = ms(Clock::now() - launched);
  }
  // Closing the helper's input first gives it end of file before waitpid blocks on its exit.
  close(input[1]);
  close(output[0]);
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return times;
}

}  // namespace qel::bench::owner
