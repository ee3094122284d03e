#pragma once
// The registry of typing-control grants of external views; empty at start, guards itself.

#include <mutex>

namespace qel::desktop::control {

class Grants {
 public:
  Grants() = default;
  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

 private:
  std::mutex mutex_;
};

}  // namespace qel::desktop::control
