/*
 * Runs one writer thread over a single slot, pending_, which save overwrites, so only the newest
 * waiting session is written.
 */
#include "app/browser/session_writer.h"

#include <pthread.h>

namespace qel::app::browser {

SessionWriter::SessionWriter(SessionStore store, std::function<void(const SessionStoreError&)> failed)
    : store_(std::move(store)), failed_(std::move(failed)) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "qel-tabs-file");
}

SessionWriter::~SessionWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SessionWriter::save(Session session) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(session);
  }
  changed_.notify_all();
}

void SessionWriter::flush() {
  std::unique_lock lock(mutex_);
  // Both conditions are needed: run empties pending_ before it starts writing.
  changed_.wait(lock, [this] { return !pending_ && !writing_; });
}

void SessionWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    // What was handed over before the stop is still written.
    if (!pending_) return;
    Session session = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lock.unlock();
    // The lock is released here so that save never waits for the disk. `failed_` runs before
    // writing_ is cleared, so it must not call flush, which would wait for itself.
    const auto error = store_.save(session);
    if (error && failed_) failed_(*error);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace qel::app::browser
