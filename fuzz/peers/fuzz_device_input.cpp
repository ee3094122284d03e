// Outside input of the device subsystem: a peer's raw reply through the reply parser and the
// relay's time-out rule, and the owner's devices.json through the file checks. The first byte
// chooses. Never a crash; an accepted reply's parts always come from the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/peers/device_exchange.h"
#include "desktop/peers/devices.h"
#include "desktop/peers/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::desktop;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto answer = devices::parse_answer(text);
      if (answer && answer->body.size() > text.size()) std::abort();
      (void)devices::valid_range(text);
      break;
    }
    case 1:
      (void)devices::parse(text);
      break;
    default: {
      auto timeout = relay_timeout(text);
      if (timeout < std::chrono::seconds(5) || timeout > std::chrono::seconds(30)) std::abort();
      break;
    }
  }
  return 0;
}
