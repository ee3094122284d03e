/*
 * Lowers the soft limit to just above the highest open descriptor, opens /dev/null until that
 * fails and closes the lowest few again; the destructor undoes both.
 */
#include "desktop/tests/support/descriptors_taken.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace qel::desktop::testing {
namespace {

int highest_open() {
  int highest = 0;
  DIR* descriptors = ::opendir("/proc/self/fd");
  while (dirent* entry = descriptors ? ::readdir(descriptors) : nullptr) {
    highest = std::max(highest, std::atoi(entry->d_name));
  }
  if (descriptors) ::closedir(descriptors);
  return highest;
}

}  // namespace

DescriptorsTaken::DescriptorsTaken(std::size_t left) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  // The limit is one past the highest number allowed: if 9 is the highest, 26 leaves 10 to 25,
  // plus gaps below.
  lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + 16);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  // Descriptors are handed out lowest first: these are the ones the code under test gets.
  for (; left > 0 && !taken_.empty(); --left) {
    ::close(taken_.front());
    // Opened in ascending order, so the front is the lowest.
    taken_.erase(taken_.begin());
  }
}

DescriptorsTaken::~DescriptorsTaken() {
  for (const int fd : taken_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qel::desktop::testing
