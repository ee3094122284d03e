#pragma once
// A test process at its descriptor limit: every descriptor it may still open is taken, under a
// soft limit lowered to a little above what it holds, but the `left` lowest, so that the code
// under test finds exactly that many. All is given back as it ends.

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace qel::desktop::testing {

class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(std::size_t left);
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace qel::desktop::testing
