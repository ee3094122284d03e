#pragma once
// The registry of open long-poll views onto external sessions; empty at start, guards itself.

#include <mutex>

namespace qel::desktop::external_poll {

class Views {
 public:
  Views() = default;
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

 private:
  std::mutex mutex_;
};

}  // namespace qel::desktop::external_poll
