#pragma once
// The keeper's side of the pseudo-terminal: one master descriptor, resized through the
// controls and written through the writer.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

class PtyMaster {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  // Rows and columns with pixel sizes 0; the platform's text on failure.
  Status resize(std::uint16_t cols, std::uint16_t rows) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class PtyWriter {
 public:
  // The descriptor is non-blocking: no write waits for the program beyond its deadline.
  explicit PtyWriter(int fd) : fd_(fd) {}

  // Writes what the terminal takes until `until`, and keeps the rest in the backlog, which goes
  // ahead of every later byte. The count written now (earlier backlog included); a failed
  // write is an error and drops the backlog (the program has gone).
  Result<std::size_t> put(std::span<const std::uint8_t> data,
                          std::chrono::steady_clock::time_point until);
  // Writes the backlog until it is empty or `until` has passed; true when it is empty.
  Result<bool> drain(std::chrono::steady_clock::time_point until);
  bool backlogged() const { return backlog_at_ < backlog_.size(); }
  std::size_t backlog_size() const { return backlog_.size() - backlog_at_; }

  enum class Delivery { written, not_read };
  // Writes the bytes as a person types them. The terminal's interrupt, quit and suspend keys
  // discard what the program has not read yet when they signal it, and a program that turns
  // signals off and reads them itself drops what it has not handled: such a key that follows
  // other bytes goes only once the program has read them and waits for input again, and what
  // follows such a key once the program has read it, each until `give_up` (then as typed).
  // When a key that signals is due and the program has read none of the bytes before it, and
  // nothing written before them is still unread, they are discarded, nothing more is written
  // and the answer is not_read: the program has seen nothing of these bytes, and no earlier
  // input is lost. Otherwise the key goes as typed, and discards what the program has not read,
  // as the person's own key would. A key alone, or first, goes at once.
  // A program that does not read holds the rest back: what an earlier input left in the backlog
  // goes first, and while it is not written by `give_up`, nothing of these bytes is (not_read);
  // nor is anything when the terminal took none of them by then. Otherwise what the terminal
  // has not taken by `give_up` stays in the backlog, to go as the program reads. A signalling
  // key first in the bytes discards the backlog and the terminal's unread input at once, as it
  // would once its turn came, so that it stops a program that does not read. A failed write is
  // an error.
  Result<Delivery> write_as_typed(std::span<const std::uint8_t> data,
                                  std::chrono::steady_clock::time_point give_up);

 private:
  void drop_backlog();

  int fd_;
  std::vector<std::uint8_t> backlog_;
  std::size_t backlog_at_ = 0;
};

}  // namespace qel::session
