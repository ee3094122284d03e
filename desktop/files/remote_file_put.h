#pragma once
// POST /api/devices/{device}/sessions/{id}/files: a client's file put into a session of a paired
// device, checked here and relayed to the device's own /api/sessions/{id}/files.

#include <cstddef>

#include "desktop/http/http.h"

namespace qel::desktop {

inline constexpr std::size_t REMOTE_FILE_DATA_LIMIT = 11'184'812;  // Base64 of 8 MiB

HttpResponse remote_file_put(App& app, const HttpRequest& request);

}  // namespace qel::desktop
