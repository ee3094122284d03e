#include "desktop/vault/program_hashing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qel::desktop::vault {
namespace {

constexpr const char* STOPPING = "service stopping";

// Never destroyed: a read left behind may still finish while the process ends.
struct Waits {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;  // set once, never cleared
};

Waits& waits() {
  static auto* shared = new Waits;
  return *shared;
}

}  // namespace

Result<HashedProgram> hash_program_unless_stopping(const std::string& command,
                                                   const std::filesystem::path& copies) {
  auto& shared = waits();
  auto outcome = std::make_shared<std::optional<Result<HashedProgram>>>();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.stopping) return fail(STOPPING);
  }
  std::thread([outcome, command, copies, &shared] {
    auto hashed = hash_program(command, copies);
    std::lock_guard lock(shared.mutex);
    outcome->emplace(std::move(hashed));
    shared.changed.notify_all();
  }).detach();
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return shared.stopping || outcome->has_value(); });
  if (!outcome->has_value()) return fail(STOPPING);
  return std::move(**outcome);
}

void stop_waiting_for_program_hashes() {
  auto& shared = waits();
  std::lock_guard lock(shared.mutex);
  shared.stopping = true;
  shared.changed.notify_all();
}

}  // namespace qel::desktop::vault
