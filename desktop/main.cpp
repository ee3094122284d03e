// qel-terminal-desktop: the local desktop service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/args.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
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
