/*
 * Turns errno values into text and singles out resource shortages.
 */
#include "desktop/storage/system_error.h"

#include <cerrno>
#include <cstring>

namespace qel::desktop {

std::string system_error_text(int error) {
  char buffer[256];
  // GNU strerror_r may leave `buffer` unused, so only its returned pointer counts.
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

bool short_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

}  // namespace qel::desktop
