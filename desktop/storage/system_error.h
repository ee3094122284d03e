#pragma once
// The system's own sentence for an errno value, which the stores and the service's other
// callers of the operating system put in their errors.

#include <string>

namespace qel::desktop {

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace qel::desktop
