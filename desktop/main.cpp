// qel-terminal-desktop: the local desktop service.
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
