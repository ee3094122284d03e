#pragma once
// A value reachable only while its mutex is held.

#include <mutex>
#include <optional>
#include <utility>

namespace qel::session {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // For waiting on a condition variable paired with this mutex.
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(std::unique_lock<std::mutex>(mutex_), value_); }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace qel::session
