/*
 * Clears the process's dumpable flag with prctl, returning errno's text on failure.
 */
#include "protocol/not_dumpable.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace qel::protocol {

Status close_proc_entries() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace qel::protocol
