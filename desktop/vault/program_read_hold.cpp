#include "desktop/vault/program_read_hold.h"

#ifdef QEL_APP_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/storage/private_file.h"
#endif

namespace qel::desktop::vault {

void hold_program_read_for_tests() {
#ifdef QEL_APP_TEST_HOOKS
  const char* fifo = std::getenv("QEL_TEST_HOLD_PROGRAM_READ");
  if (!fifo || !*fifo) return;
  // The open waits for the test's writer, the reads for its end.
  OwnedDescriptor fd(::open(fifo, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
#endif
}

}  // namespace qel::desktop::vault
