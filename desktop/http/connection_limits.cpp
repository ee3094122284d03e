/*
 * Divides the process's descriptor limit into budgets for connections, admissions and turns,
 * mostly as fractions capped by constants. A limit of 1024 gives 256 for all_others and 128 for
 * awaiting_admission.
 */
#include "desktop/http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace qel::desktop {
namespace {

// What "no limit" counts as: the kernel's own ceiling for open files per process.
constexpr std::uint64_t UNLIMITED = std::uint64_t{1} << 20;

}  // namespace

ConnectionLimits connection_limits(std::uint64_t descriptor_limit) {
  // Clamped before the cast, so a huge limit cannot be cut short by a narrower size_t.
  const auto limit = static_cast<std::size_t>(std::min(descriptor_limit, UNLIMITED));
  const std::size_t left_free = std::min(DESCRIPTORS_LEFT_FREE, limit / 8);
  // Subtracting the smaller of the two yields 0 instead of wrapping when little is left free; the
  // turns below are then still at least 1.
  const std::size_t for_turns = left_free - std::min(left_free, DESCRIPTORS_OF_ADMISSION);
  const std::size_t for_keepers = for_turns / 2;
  return {.peers = {.each_other = std::min(CONNECTIONS_OF_ONE_PEER, limit / 16),
                    .all_others = limit / 4},
          .awaiting_admission = limit / 8,
          .taken_still_delivering = std::min(TAKEN_STILL_DELIVERING_AT_MOST, limit / 4),
          .connections_below = limit - left_free,
          .file_turns = std::max<std::size_t>(1, (for_turns - for_keepers) / DESCRIPTORS_OF_A_TURN),
          .keeper_turns = std::max<std::size_t>(1, for_keepers / DESCRIPTORS_OF_A_TURN)};
}

ConnectionLimits connection_limits_of_this_process() {
  rlimit descriptors{};
  // Falls back to 1024 when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return connection_limits(1024);
  return connection_limits(descriptors.rlim_cur == RLIM_INFINITY ? UNLIMITED
                                                                 : descriptors.rlim_cur);
}

}  // namespace qel::desktop
