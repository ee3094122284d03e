#include "desktop/vault/tests/support/stalling_fs.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace qel::desktop::vault::testing {
namespace {

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto give_up = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < give_up;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

StallingFs::StallingFs(const std::string& content, Stall stall) {
  const auto source = dir_.path() / "source", ready = dir_.path() / "ready";
  desktop::testing::write_file(source, content);
  std::filesystem::create_directory(mountpoint_);
  std::vector<std::string> words = {std::string(QEL_BIN_DIR) + "/qel_stalling_fs",
                                    "--source",
                                    source.string(),
                                    "--held",
                                    held_.string(),
                                    "--ready",
                                    ready.string(),
                                    mountpoint_.string()};
  if (stall == Stall::reads) words.insert(words.end() - 1, "--stall-reads");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  server_ = ::fork();
  if (server_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (server_ < 0) return;
  bool ended = false;
  wait_for(
      [&] {
        ended = ::waitpid(server_, nullptr, WNOHANG) == server_;
        return ended || std::filesystem::exists(ready);
      },
      std::chrono::seconds(60));
  if (ended) server_ = -1;
  mounted_ = !ended && std::filesystem::exists(ready);
}

StallingFs::~StallingFs() { end(); }

void StallingFs::stall_lookups() { ::kill(server_, SIGUSR1); }

bool StallingFs::wait_held(const std::string& kind, std::chrono::seconds limit) {
  return wait_for(
      [&] { return desktop::testing::read_file(held_).find(kind + "\n") != std::string::npos; },
      limit);
}

void StallingFs::end() {
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace qel::desktop::vault::testing
