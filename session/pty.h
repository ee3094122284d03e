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
  // Writes the bytes as a person types them. A key that makes the terminal signal its program
  // (its interrupt, quit or suspend character, while signals are on) discards what the program
  // has not read yet, and a program that takes the signal drops what arrives meanwhile: such a
  // key that follows other bytes goes only once the program has read them and waits for input
  // again, and what follows such a key once the program has taken the signal, each until
  // `give_up` (then as typed). When the program has not read what came before the first such
  // key by then, the terminal's unread input is discarded as that key would have done, nothing
  // more is written, and the answer is not_read: the program has seen nothing of these bytes.
  // A key alone, or first, goes at once. A failed write is an error.
  Result<Delivery> write_as_typed(std::span<const std::uint8_t> data,
                                  std::chrono::steady_clock::time_point give_up);

 private:
  int fd_;
};

}  // namespace qel::session
