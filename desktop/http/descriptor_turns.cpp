/*
 * Keeps one count of taken turns per kind: the constructor waits until its kind has a free one and
 * adds itself, and the destructor takes itself off and wakes one waiter.
 */
#include "desktop/http/descriptor_turns.h"

#include <condition_variable>
#include <mutex>

#include "desktop/http/connection_limits.h"
#include "desktop/http/service_stop.h"

namespace qel::desktop {
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable_any freed;
  std::size_t all = 0;
  std::size_t taken = 0;
};

Turns& turns(TurnFor kind) {
  static Turns files, keepers;
  static std::once_flag counted;
  // Both totals come from a single reading of the descriptor limit, made at the first turn of
  // either kind.
  std::call_once(counted, [] {
    const auto limits = connection_limits_of_this_process();
    files.all = limits.file_turns;
    keepers.all = limits.keeper_turns;
  });
  return kind == TurnFor::files ? files : keepers;
}

}  // namespace

DescriptorTurn::DescriptorTurn(TurnFor kind) : kind_(kind) {
  Turns& all = turns(kind);
  std::unique_lock lock(all.mutex);
  held_ = all.freed.wait_for(lock, service_stop(), TURN_WAIT, [&] { return all.taken < all.all; });
  // A stop that came with a free turn still ends the wait.
  held_ = held_ && !service_stop().stop_requested();
  if (held_) ++all.taken;
}

DescriptorTurn::~DescriptorTurn() {
  // A turn that was not granted added nothing to the count, so taking one off here would let an
  // extra request in.
  if (!held_) return;
  Turns& all = turns(kind_);
  {
    std::lock_guard lock(all.mutex);
    --all.taken;
  }
  all.freed.notify_one();
}

}  // namespace qel::desktop
