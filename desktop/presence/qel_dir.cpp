/*
 * Picks the presence directory from the environment; QEL_HOME wins even when empty, and only HOME
 * has to pass the UTF-8 check.
 */
#include "desktop/presence/qel_dir.h"

#include <stdlib.h>

#include "desktop/text/utf8.h"

namespace qel::desktop {

std::filesystem::path qel_dir() {
  if (const char* home = ::getenv("QEL_HOME")) return std::filesystem::path(home);
  const char* user_home = ::getenv("HOME");
  if (user_home != nullptr && valid_utf8(user_home)) {
    return std::filesystem::path(user_home) / ".qel";
  }
  return std::filesystem::path(".qel");
}

}  // namespace qel::desktop
