#include "desktop/storage/system_error.h"

#include <cstring>

namespace qel::desktop {

std::string system_error_text(int error) {
  char buffer[256];
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace qel::desktop
