// qel-terminal-desktop: the local desktop service.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/args.h"
#include "desktop/http/free_memory.h"
#include "desktop/http/server.h"
#include "desktop/startup.h"

namespace {

// Arenas that the threads which come and go share.
constexpr std::size_t SHARED_ARENAS = 4;

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Memory comes back after a burst of work. Left to itself the allocator gives every pool
  // thread an arena of its own (up to eight per core) and keeps what they freed, and after the
  // first large reply is freed it raises its threshold for mapping large blocks, so that every
  // later reply of megabytes is carved from those arenas and kept too. A fixed threshold returns
  // the large blocks at once; the pool, and the end of each burst of connections, trim the rest.
  // Each thread that serves as long as the service runs gets an arena of its own, and the rest
  // (the pool's threads, the doorbells') share a few: the admission threads allocate Asio's state
  // of each socket, which it keeps for reuse for good, and in arenas of their own these states lie
  // together, where amid the I/O threads' buffers each kept a page of its own from the trim.
  ::mallopt(M_ARENA_MAX, static_cast<int>(qel::desktop::serving_threads() + SHARED_ARENAS));
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each arena keeps a pad at its top while serving, so that a large reply's memory is not given
  // back as it is freed and faulted in again for the next; the trim after a burst gives the pads
  // back (desktop/http/free_memory.h).
  qel::desktop::keep_a_top_pad();
  // Each open connection holds a descriptor, and the soft limit many desktops start programs
  // with (1,024) is soon reached by a page with many tiles, or by idle connections that some
  // local program opens: take the hard limit the system allows.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
      descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = qel::desktop::parse_args(arguments);
  if (auto* exit = std::get_if<qel::desktop::ArgsExit>(&parsed)) {
    (exit->to_stdout ? std::cout : std::cerr) << exit->text << std::flush;
    return exit->status;
  }
  auto status = qel::desktop::run_service(std::get<qel::desktop::Args>(parsed));
  // Background threads (refresh, feeds, doorbells) are still running: end without running
  // static destructors under them.
  if (!status) std::cerr << "Error: " << status.message() << "\n";
  std::cerr << std::flush;
  std::cout << std::flush;
  ::_exit(status ? 0 : 1);
}
