#pragma once
// The hold a store keeps on its file for one read or read-modify-write. Several service
// processes may share one state directory, so a turn within this process is not enough: the
// hold also takes an exclusive lock on a lock file beside the store's file, named like it with
// the extension "lock" (workspace-tabs.json: workspace-tabs.lock, as vault.bin has vault.lock),
// which every process takes the same way. The lock file is created with mode 0600, never
// through a link, and is never written, truncated or removed; closing it releases the lock,
// also when a process dies.
//
// A hold waits a bounded time: a process stopped while it holds the lock (SIGSTOP, a
// debugger) must not keep the others' requests, and with them their stop, waiting for ever.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop {

// How long a hold waits for the lock file, and for a turn that stops changing hands.
inline constexpr std::chrono::milliseconds STORE_PATIENCE{5'000};

// The error of a hold that waited its whole patience in vain.
inline constexpr char STORE_BUSY[] = "store is held by another process";

// The turn of one store within this process: one holder at a time. A waiter waits as long as
// the turn keeps changing hands (holders here always end), and gives up only when one holder
// keeps it for the whole patience. Once a holder found the lock file held elsewhere for its
// whole patience, the following holders wait for it only a moment, until one gets it: a
// queue of requests behind a stopped process is answered within about one patience, not one
// patience each.
class StoreTurn {
 public:
  bool take(std::chrono::milliseconds patience);
  void give_back();

  // For the holder of the turn only.
  bool lock_found_busy() const { return lock_found_busy_; }
  void note_lock_found_busy(bool busy) { lock_found_busy_ = busy; }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
  std::uint64_t handovers_ = 0;
  bool lock_found_busy_ = false;
};

class StoreHold {
 public:
  StoreHold(StoreHold&&) = default;
  StoreHold& operator=(StoreHold&&) = delete;

  // Takes `turn` first, then the lock on `file`'s lock file, each within `patience`:
  // STORE_BUSY when it runs out, otherwise the error of opening or locking the lock file; the
  // turn is given back on every failure.
  static Result<StoreHold> take(StoreTurn& turn, const std::filesystem::path& file,
                                std::chrono::milliseconds patience = STORE_PATIENCE);

 private:
  struct GiveBack {
    void operator()(StoreTurn* turn) const { turn->give_back(); }
  };
  StoreHold(StoreTurn& turn, OwnedDescriptor lock_file)
      : turn_(&turn), lock_file_(std::move(lock_file)) {}
  // Released in the reverse order: the lock file first, then the turn.
  std::unique_ptr<StoreTurn, GiveBack> turn_;
  OwnedDescriptor lock_file_;
};

// The lock file's path for `file`: the same name with the extension "lock".
std::filesystem::path lock_path_of(const std::filesystem::path& file);

// Whether `error` is a hold's STORE_BUSY.
bool store_busy(const Error& error);

}  // namespace qel::desktop
