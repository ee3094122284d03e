#pragma once
// Earlier versions kept every file of the workspace in the default state directory under /tmp,
// which a boot empties. At start-up the service takes over what it finds there of the files
// that must outlive a restart (the stores and their set-aside copies, the recipes, the interface
// state, the paired devices and external hosts, the session labels) into the lasting directory,
// once: a file is copied, flushed to disk, linked into place and only then removed from the old
// place, so that a crash at any point loses nothing. Only regular files and folders of the
// effective user are taken; a symbolic link is never followed and is left where it is, as is
// anything of another account. Where the lasting directory already holds a file of that name,
// the newer of the two keeps the name and the other stays beside it as `<name>.earlier-<n>`; two
// copies of one session label keep the newer only, as a later rename would. Two services that
// start at once take over one after the other.

#include <filesystem>

#include "protocol/result.h"

namespace qel::desktop {

// Takes over the lasting files found in `from` into `to`, an existing private directory. A
// `from` that is missing, a link, or not a private directory of this user is left alone. A file
// that cannot be taken over stays in `from` and its error is returned.
Status take_over_lasting_files(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qel::desktop
