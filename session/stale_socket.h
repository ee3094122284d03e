#pragma once
// The socket file of a keeper that has gone (killed, or gone down with the machine), which no
// one would ever remove: `list` removes it once that is certain.

#include <string>
#include <string_view>

namespace qel::session {

// Connecting to the socket at `path` is refused: nothing listens on it (a full backlog or a
// slow keeper is not refused).
bool nobody_listens(const std::string& path);

// Removes the socket at `path` when nothing listens on it and no keeper process of the id
// lives (one that is starting may not listen yet). True when it was removed.
bool remove_if_stale(const std::string& path, std::string_view id);

}  // namespace qel::session
