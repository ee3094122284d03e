#pragma once
// Whether anyone but the owner (the service's effective user) and root can change what a vault
// run would start: its program's file, a folder or symbolic link on the way to it, its "#!"
// interpreter (and that one's, as the kernel follows them), or a library folder that a binary's
// own RPATH or RUNPATH names, with the libraries it needs from there. What such an account can
// write, rename or replace would run with the owner's secrets. Nothing is trusted that is
// another account's, and no folder that its group or every account can write, unless it is
// sticky (as /tmp is), where only the owner's and root's entries are trusted; a symbolic link
// itself counts as an entry of its folder. The dynamic loader's own search folders are root's.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::desktop::vault {

// A path resolved link by link as the kernel resolves it.
struct Walk {
  std::string canonical;  // every symbolic link resolved
  struct stat status {};  // the attributes of what it names, never of a link
  // Why another account could change what the path names; empty when none can.
  std::string untrusted;
};

// Resolves the absolute `path`, looking at every folder, link and the final entry on the way:
// the first that another account can change ends the walk with its reason, which calls the
// final entry `role` ("program", "interpreter", ...). Fails with the system's text where a
// name is missing or cannot be looked at.
Result<Walk> walk_trusted(const std::string& path, std::string_view role, uid_t owner);

// Why another account could change an interpreter or library that the regular file open as `fd`
// (`canonical`, trusted itself) makes the kernel or the dynamic loader start, or "" when none
// can. Each one is opened and walked as the file was, and the one walked is the one opened.
std::string untrusted_started_files(int fd, const std::string& canonical, uid_t owner);

}  // namespace qel::desktop::vault
