#pragma once
// A session started with released secrets in its environment: the session host's `new` run
// once, with the service's environment plus one variable per secret (a secret replaces a
// variable of the same name), built as an array of its own for the child alone. The session's
// program is started by its path as sent, as a terminal starts it; `new` is told that its
// environment holds secrets (`--holds-secrets`), so that it and the keeper close their /proc
// entries to the account's other programs (see protocol/not_dumpable.h).

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/vault/program.h"
#include "desktop/vault/vault.h"
#include "protocol/result.h"

namespace qel::desktop::vault {

// The new session's id (32 hexadecimal digits). Fails when the session host cannot start or
// fails, when a value holds a NUL byte that no environment can carry (never cut short), or
// when the host prints anything but one session id.
Result<std::string> launch_with_secrets(const std::filesystem::path& session_binary,
                                        const std::filesystem::path& state_dir,
                                        const HashedProgram& program,
                                        const std::vector<std::string>& arguments,
                                        const Released& secrets);

}  // namespace qel::desktop::vault
