// qel-terminal-desktop: the local desktop service.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/args.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Memory comes back after a burst of work. Left to itself the allocator gives every pool
  // thread an arena of its own (up to eight per core) and keeps what they freed, and after the
  // first large reply is freed it raises its threshold for mapping large blocks, so that every
  // later reply of megabytes is carved from those arenas and kept too. A few shared arenas and
  // a fixed threshold return the large blocks at once; the pool trims the rest when it idles.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each open connection holds a descriptor, and the soft limit many desktops start programs
  // with (1,024) is soon reached by a page with many tiles, or by idle connections that some
  // local program opens: take the hard limit the system allows.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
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
