#include "desktop/vault/program_hashing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace qel::desktop::vault {
namespace {

using std::chrono::steady_clock;

constexpr const char* STOPPING = "service stopping";

class CopyTurn;

// Never destroyed: a read left behind may still finish while the process ends.
struct Waits {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;  // set once, never cleared
  int copies = 0;         // turns taken and not yet given back
  std::set<const CopyTurn*> turns;
};

Waits& waits() {
  static auto* shared = new Waits;
  return *shared;
}

// One of the COPY_LIMIT turns, taken under the waits' lock and given back when dropped. It
// knows when its run's read last moved, until that read is over.
class CopyTurn {
 public:
  CopyTurn() {
    auto& shared = waits();
    std::lock_guard lock(shared.mutex);
    shared.turns.insert(this);
  }
  CopyTurn(const CopyTurn&) = delete;
  CopyTurn& operator=(const CopyTurn&) = delete;
  ~CopyTurn() {
    auto& shared = waits();
    std::lock_guard lock(shared.mutex);
    shared.turns.erase(this);
    --shared.copies;
    shared.changed.notify_all();
  }

  void moved() { last_moved_ = steady_clock::now().time_since_epoch().count(); }
  void read_over() { read_over_ = true; }
  // A read that has not moved for `wait`: its file system does not answer.
  bool stalled(steady_clock::duration wait) const {
    const steady_clock::time_point moved{steady_clock::duration(last_moved_.load())};
    return !read_over_ && steady_clock::now() - moved >= wait;
  }

 private:
  std::atomic<steady_clock::rep> last_moved_{steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> read_over_{false};
};

// The turn of the run whose program the calling thread reads.
thread_local CopyTurn* reading_turn = nullptr;

// Under the waits' lock: every turn is held by a read that has not moved for the whole wait.
bool every_turn_stalled(const Waits& shared) {
  if (shared.turns.size() < static_cast<std::size_t>(COPY_LIMIT)) return false;
  for (const CopyTurn* turn : shared.turns) {
    if (!turn->stalled(COPY_TURN_WAIT)) return false;
  }
  return true;
}

}  // namespace

int copy_turns_taken() {
  auto& shared = waits();
  std::lock_guard lock(shared.mutex);
  return shared.copies;
}

void note_program_read() {
  if (reading_turn) reading_turn->moved();
}

Result<HashedProgram> hash_program_unless_stopping(const std::string& command,
                                                   const std::filesystem::path& copies) {
  auto& shared = waits();
  {
    std::unique_lock lock(shared.mutex);
    const bool turn = shared.changed.wait_for(
        lock, COPY_TURN_WAIT, [&] { return shared.stopping || shared.copies < COPY_LIMIT; });
    if (shared.stopping) return fail(STOPPING);
    if (!turn && every_turn_stalled(shared)) return fail(std::string(PROGRAMS_STALLED));
    if (!turn) return fail(std::string(PROGRAMS_BUSY));
    ++shared.copies;
  }
  // Made and dropped without the waits' lock, which making and giving it back take.
  auto turn = std::make_shared<CopyTurn>();
  auto outcome = std::make_shared<std::optional<Result<HashedProgram>>>();
  // The thread holds the turn until its copy is handed over, the copy from then on.
  std::thread([outcome, command, copies, turn = std::move(turn), &shared] {
    reading_turn = turn.get();
    auto hashed = hash_program(command, copies);
    reading_turn = nullptr;
    turn->read_over();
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
