#include "desktop/storage/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qel::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// flock cannot wait with a time-out, so a contended lock is asked for again after growing
// pauses; contention between processes is rare and short, so the pauses stay small.
constexpr std::chrono::milliseconds FIRST_PAUSE{1};
constexpr std::chrono::milliseconds LONGEST_PAUSE{20};
// How long a holder waits for a lock file that the holder before it found held in vain; far
// longer than another process keeps it for a change.
constexpr std::chrono::milliseconds MOMENT{250};

Status lock_until(int fd, Clock::time_point deadline) {
  std::chrono::milliseconds pause = FIRST_PAUSE;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(std::string("lock failed: ") + std::strerror(errno));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return fail(STORE_BUSY);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, LONGEST_PAUSE);
  }
}

}  // namespace

bool StoreTurn::take(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  while (taken_) {
    const std::uint64_t seen = handovers_;
    if (!free_.wait_for(lock, patience, [&] { return !taken_ || handovers_ != seen; })) {
      return false;
    }
  }
  taken_ = true;
  ++handovers_;
  return true;
}

void StoreTurn::give_back() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }
  free_.notify_all();
}

std::filesystem::path lock_path_of(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  path.replace_extension("lock");
  return path;
}

bool store_busy(const Error& error) { return error.message == STORE_BUSY; }

Result<StoreHold> StoreHold::take(StoreTurn& turn, const std::filesystem::path& file,
                                  std::chrono::milliseconds patience) {
  if (!turn.take(patience)) return fail(STORE_BUSY);
  std::unique_ptr<StoreTurn, GiveBack> taken(&turn);
  OwnedDescriptor lock_file(
      ::open(lock_path_of(file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock_file.get() < 0) return fail(std::string("lock failed: ") + std::strerror(errno));
  const auto wait = turn.lock_found_busy() ? std::min(patience, MOMENT) : patience;
  Status locked = lock_until(lock_file.get(), Clock::now() + wait);
  turn.note_lock_found_busy(!locked && store_busy(locked.error()));
  if (!locked) return locked.error();
  taken.release();
  return StoreHold(turn, std::move(lock_file));
}

}  // namespace qel::desktop
