#include "desktop/http/static_files_hold.h"

#ifdef QEL_APP_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "desktop/storage/private_file.h"
#endif

namespace qel::desktop {

void hold_static_files_for_tests() {
#ifdef QEL_APP_TEST_HOOKS
  const char* fifo = std::getenv("QEL_TEST_HOLD_STATIC_FILES");
  if (!fifo || !*fifo) return;
  static std::mutex mutex;
  static std::condition_variable released_now;
  static bool waiting = false;
  static bool released = false;
  std::unique_lock lock(mutex);
  if (released) return;
  // One request waits on the FIFO; the others wait for it, as a second open after the test's
  // writer has gone would wait for a writer that never comes.
  if (waiting) {
    released_now.wait(lock, [] { return released; });
    return;
  }
  waiting = true;
  lock.unlock();
  // The open waits for the test's writer, the reads for its end.
  OwnedDescriptor fd(::open(fifo, O_RDONLY | O_CLOEXEC));
  char buffer[64];
  while (fd.get() >= 0) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  lock.lock();
  released = true;
  released_now.notify_all();
#endif
}

}  // namespace qel::desktop
