// The doorbell soak: after many earlier inputs have come and gone, a client whose sending side
// ends is still let go at once. Sends QEL_DOORBELL_EARLIER_INPUTS (default 100,000) exchanges
// of the HTTP fuzz target's kind from sixteen clients, then the fuzz finding once more, and
// prints the run's time and the slowest close. Exits 1 when a close waited for the client.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "desktop/sessions/tests/support/doorbell_exchanges.h"
#include "desktop/sessions/tests/support/sessions_service.h"

using namespace qel::desktop::sessions_test;
using namespace std::chrono_literals;

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("SHELL", "/bin/sh", 1);
  SessionService service;
  if (!service.ready()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const int port = service.process().port();
  const std::string host = service.process().host();
  const std::string capability = service.process().capability();
  const char* configured = std::getenv("QEL_DOORBELL_EARLIER_INPUTS");
  std::size_t count = configured ? std::strtoull(configured, nullptr, 10) : 100'000;

  auto started = std::chrono::steady_clock::now();
  auto slowest = converse_all(port, fuzz_like_inputs(host, capability, count), 16);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto last = converse(port, cut_subscribe_exchange(host, capability));
  std::printf(
      "%zu exchanges from 16 clients in %.1f s; slowest close %lld ms after the "
      "client's end; the fuzz finding afterwards: %lld ms\n",
      count, took, static_cast<long long>(slowest.count()), static_cast<long long>(last.count()));
  // The service's own limits on a request head and a closing handshake are 30 s.
  return slowest < 15s && last < 15s ? 0 : 1;
}
