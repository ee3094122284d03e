#pragma once
// The system's own sentence for an errno value, which the stores and the service's other
// callers of the operating system put in their errors.

#include <string>

namespace qel::desktop {

// The system's text for an errno value.
std::string system_error_text(int error);

// Whether an errno value says the process or the system had no descriptor or memory to spare:
// what could not be read then may well be there, so it must not be taken for absent.
bool short_of_resources(int error);

}  // namespace qel::desktop
