#pragma once
// The keeper's side of the pseudo-terminal: one master descriptor, resized through the
// controls and written through the writer.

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

 private:
  int fd_;
};

}  // namespace qel::session
