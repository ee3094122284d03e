#pragma once
// Where the owner's Brannic client lives and how it is called: the `bn` program, the Brannic
// home, the owner's seat handle, and one bounded run of `bn --home <home> <arguments>`. Each
// is looked up afresh for every operation; nothing is cached.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::decide {

// QEL_BN_BIN when set and UTF-8 (even empty); else the first of /usr/local/bin/bn and
// /opt/homebrew/bin/bn that exists; else <HOME>/.local/bin/bn, existing or not.
std::string bn_bin();

// QEL_OWNER_BN_HOME when set, byte for byte (even empty); else <HOME>/.brannic-morlan, with a
// missing or non-UTF-8 HOME counting as ".".
std::filesystem::path home();

// `bn`'s own settings hold a few short values; a larger config.json is no settings file.
inline constexpr std::size_t CONFIG_FILE_LIMIT = 65'536;

// The string member `handle` of <home>/config.json (an empty string is a handle); nothing
// when the file is missing, unreadable, not a regular file, over CONFIG_FILE_LIMIT or not
// JSON, or the member is not a string.
std::optional<std::string> handle();

// Runs `bn --home <home> <arguments>`. On failure writes "Brannic <verb> failed" to standard
// error (verb: read, state, asks, react, cards, say or get, else "request") and returns the
// runner's sentence unchanged.
Result<std::string> run(std::string_view verb, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout);

}  // namespace qel::desktop::decide
