#pragma once
// The keeper's side of the pseudo-terminal: one master descriptor, resized through the
// controls and written through the writer.

#include <chrono>
#include <cstdint>
#include <span>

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
  explicit PtyWriter(int fd) : fd_(fd) {}
  // Writes every byte, blocking while the program does not read; partial writes continue and
  // interrupted ones repeat.
  Status write_all(std::span<const std::uint8_t> data);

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
  // as the person's own key would. A key alone, or first, goes at once. A failed write is an
  // error.
  Result<Delivery> write_as_typed(std::span<const std::uint8_t> data,
                                  std::chrono::steady_clock::time_point give_up);

 private:
  int fd_;
};

}  // namespace qel::session
