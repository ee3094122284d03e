#include "desktop/http/service_stop.h"

namespace qel::desktop {
namespace {

// Never destroyed: a thread left behind may still look at it while the process ends.
std::stop_source& source() {
  static auto* shared = new std::stop_source;
  return *shared;
}

}  // namespace

std::stop_token service_stop() { return source().get_token(); }

void stop_service_waits() { source().request_stop(); }

}  // namespace qel::desktop
