// The registry of poll views and a view's frame buffer.
#include "desktop/external/poll.h"

namespace qel::desktop::external_poll {

HttpResponse bad() { return HttpResponse::text(400, "Invalid or expired terminal view"); }

// The whole batch goes in or none of it: a refusal numbers and moves no frame, so it leaves no gap
// in the sequence. With seq at 4, a batch of two becomes 5 and 6.
bool View::store(std::vector<Frame> incoming) {
  std::size_t size = 0;
  for (const Frame& frame : incoming) size += frame.bytes.size();
  std::lock_guard lock(mutex);
  if (buffered + size > BUFFER_LIMIT) return false;
  for (Frame& frame : incoming) {
    frame.seq = ++seq;
    buffered += frame.bytes.size();
    frames.push_back(std::move(frame));
  }
  return true;
}

Views::Views(Clock clock) : clock_(std::move(clock)) {}

bool Views::prune_and_check() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto it = views_.begin(); it != views_.end();) {
    bool gone = false;
    {
      // The view's lock ends with this block, before erase, which may drop the last reference and
      // destroy the view with its mutex.
      std::lock_guard view_lock(it->second->mutex);
      gone = it->second->closed || now - it->second->seen >= IDLE_LIMIT;
    }
    it = gone ? views_.erase(it) : std::next(it);
  }
  // Only a hint by the time the caller reads it, so insert checks the limit again under its own
  // lock.
  return views_.size() < MOST_VIEWS;
}

bool Views::insert(const std::string& id, std::shared_ptr<View> view) {
  std::lock_guard lock(mutex_);
  if (views_.size() >= MOST_VIEWS) return false;
  // A duplicate id keeps the view already there and returns false.
  return views_.emplace(id, std::move(view)).second;
}

std::shared_ptr<View> Views::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = views_.find(id);
  return found == views_.end() ? nullptr : found->second;
}

std::size_t Views::size() {
  std::lock_guard lock(mutex_);
  return views_.size();
}

}  // namespace qel::desktop::external_poll
