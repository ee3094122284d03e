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
  int copies = 0;         // turns taken and not yet given back
};

Waits& waits() {
  static auto* shared = new Waits;
  return *shared;
}

// One of the COPY_LIMIT turns, taken under the waits' lock and given back when dropped.
class CopyTurn {
 public:
  CopyTurn() = default;
  CopyTurn(const CopyTurn&) = delete;
  CopyTurn& operator=(const CopyTurn&) = delete;
  ~CopyTurn() {
    auto& shared = waits();
    std::lock_guard lock(shared.mutex);
    --shared.copies;
    shared.changed.notify_all();
  }
};

}  // namespace

int copy_turns_taken() {
  auto& shared = waits();
  std::lock_guard lock(shared.mutex);
  return shared.copies;
}

Result<HashedProgram> hash_program_unless_stopping(const std::string& command,
                                                   const std::filesystem::path& copies) {
  auto& shared = waits();
  {
    std::unique_lock lock(shared.mutex);
    const bool turn = shared.changed.wait_for(
        lock, COPY_TURN_WAIT, [&] { return shared.stopping || shared.copies < COPY_LIMIT; });
    if (shared.stopping) return fail(STOPPING);
    if (!turn) return fail(std::string(PROGRAMS_BUSY));
    ++shared.copies;
  }
  // Made and dropped without the waits' lock, which giving it back takes.
  auto turn = std::make_shared<const CopyTurn>();
  auto outcome = std::make_shared<std::optional<Result<HashedProgram>>>();
  // The thread holds the turn until its copy is handed over, the copy from then on.
  std::thread([outcome, command, copies, turn = std::move(turn), &shared] {
    auto hashed = hash_program(command, copies);
    if (hashed) hashed->copy_turn = turn;
    std::lock_guard done(shared.mutex);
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
