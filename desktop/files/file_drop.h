#pragma once
// File drops: a client's file stored in a session's drop folder `<state_dir>/dropbox/<id>/`,
// and the forward of a file that lies on this machine to a local or paired session.

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/http/http.h"

namespace qel::desktop {

inline constexpr std::size_t FILE_DROP_LIMIT = 8'388'608;  // decoded bytes of one file
inline constexpr std::size_t UPLOAD_BODY_LIMIT = 2'796'202 * 4 + 4'096;

struct FilePut {
  std::string name;      // as the client knows it; may hold "/" or "\"
  std::string data_b64;  // canonical standard Base64
};

struct FileForward {
  std::string path;     // a file on this machine
  std::string device;   // "local" or "" for this machine, else a paired device's id
  std::string session;  // the target session on that machine
};

// Stores the file and answers {"bytes": n, "path": stored path}.
HttpResponse session_file_put(App& app, std::string_view id, const FilePut& put);

// Sends a file under the home folder (or the own temporary folder, or the desktop
// application's drops folder) to a session.
HttpResponse file_forward(App& app, const FileForward& forward);

}  // namespace qel::desktop
