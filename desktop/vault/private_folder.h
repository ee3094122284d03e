#pragma once
// The vault's folders: made with their missing parents, then believed only when they are real
// folders (not links) of the effective user, and narrowed to 0700.

#include <filesystem>
#include <string>

#include "protocol/result.h"

namespace qel::desktop::vault {

// Fails with `unsafe_text` when the folder is not a directory, is a link or has another owner;
// with the system's text when it cannot be made or narrowed.
Status prepare_private_folder(const std::filesystem::path& folder, const std::string& unsafe_text);

// Flushes a folder's entries to stable storage after a rename or link in it.
Status flush_folder(const std::filesystem::path& folder);

// Draws `size` bytes from the system's secure random source.
Status random_bytes(unsigned char* out, std::size_t size);

// $HOME, or "home unavailable"; an XDG base folder ($name when absolute, else HOME/fallback).
Result<std::filesystem::path> home_folder();
Result<std::filesystem::path> xdg_folder(const char* name, const char* fallback);

}  // namespace qel::desktop::vault
