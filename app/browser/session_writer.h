#pragma once
// Saves the browsing session off the caller's thread: the window's thread hands over the newest
// session and goes on while a writer thread validates it, skips unchanged bytes and replaces the
// file with its flushes. Sessions handed over while a write is under way are folded into the
// newest one; nothing handed over is dropped without the newest being written, and the
// destructor waits for the last write.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/browser/session.h"
#include "app/browser/session_store.h"

namespace qel::app::browser {

class SessionWriter {
 public:
  // `failed` is called on the writer thread for each save that failed.
  SessionWriter(SessionStore store, std::function<void(const SessionStoreError&)> failed);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  void save(Session session);
  // Returns once every session handed over so far is written (or has failed).
  void flush();

 private:
  void run();

  SessionStore store_;
  std::function<void(const SessionStoreError&)> failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Session> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel::app::browser
