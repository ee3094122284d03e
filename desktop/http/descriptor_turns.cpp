#include "desktop/http/descriptor_turns.h"

#include <condition_variable>
#include <mutex>

#include "desktop/http/connection_limits.h"

namespace qel::desktop {
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  const std::size_t all = connection_limits_of_this_process().descriptor_turns;
  std::size_t taken = 0;
};

Turns& turns() {
  static Turns process;
  return process;
}

}  // namespace

DescriptorTurn::DescriptorTurn() {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  all.freed.wait(lock, [&] { return all.taken < all.all; });
  ++all.taken;
}

DescriptorTurn::~DescriptorTurn() {
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    --all.taken;
  }
  all.freed.notify_one();
}

}  // namespace qel::desktop
