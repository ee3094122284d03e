#pragma once
// The hold a store keeps on its file for one read or read-modify-write. Several service
// processes may share one state directory, so a mutex of this process is not enough: the hold
// also takes an exclusive lock on a lock file beside the store's file, named like it with the
// extension "lock" (workspace-tabs.json: workspace-tabs.lock, as vault.bin has vault.lock),
// which every process takes the same way. The lock file is created with mode 0600, never
// through a link, and is never written, truncated or removed; closing it releases the lock,
// also when a process dies.

#include <filesystem>
#include <mutex>
#include <utility>

#include "desktop/storage/private_file.h"
#include "protocol/result.h"

namespace qel::desktop {

class StoreHold {
 public:
  StoreHold(StoreHold&&) = default;
  StoreHold& operator=(StoreHold&&) = delete;

  // Takes `within_process` first, then waits for the lock on `file`'s lock file. The error of
  // opening or locking the lock file, with `within_process` released again.
  static Result<StoreHold> take(std::mutex& within_process, const std::filesystem::path& file);

 private:
  StoreHold(std::unique_lock<std::mutex> held, OwnedDescriptor lock_file)
      : held_(std::move(held)), lock_file_(std::move(lock_file)) {}
  // Released in the reverse order: the lock file first, then the mutex.
  std::unique_lock<std::mutex> held_;
  OwnedDescriptor lock_file_;
};

// The lock file's path for `file`: the same name with the extension "lock".
std::filesystem::path lock_path_of(const std::filesystem::path& file);

}  // namespace qel::desktop
