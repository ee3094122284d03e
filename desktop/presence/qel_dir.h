#pragma once
// The per-user directory of the presence journal, the browser bridge and the end-to-end tests.
// It is resolved afresh on every call and never created or checked here: QEL_HOME exactly as
// set (empty: the working directory), else ".qel" in HOME, else ".qel" in the working directory
// when HOME is unset or not UTF-8.

#include <filesystem>

namespace qel::desktop {

std::filesystem::path qel_dir();

}  // namespace qel::desktop
