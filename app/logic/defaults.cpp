/*
 * Keeps settings in one JSON file without caching: each getter reads the file again, and each
 * setter reads it, changes one key and replaces the whole file. Reading and writing treat a
 * damaged file differently. Getters take it as empty and leave it where it is, while a setter
 * first moves it aside and gives up if that fails, so damaged contents are not overwritten.
 */
#include "app/logic/defaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/storage/private_file.h"
#include "desktop/storage/set_aside.h"

namespace qel::app {
namespace {

// An unset and an empty HOME both give the root folder.
std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

// The stored object; none when the file is there but cannot be believed (unreadable, not our
// private file, or not a JSON object), and an empty object when there is no file.
std::optional<nlohmann::json> stored_document(const std::filesystem::path& file) {
  // The order matters: only a missing file may count as empty. Any other failure gives none, which
  // tells set() to move the file aside before writing.
  const auto read = desktop::read_private_file(file);
  if (read.outcome == desktop::PrivateRead::missing) return nlohmann::json::object();
  if (read.outcome != desktop::PrivateRead::read) return std::nullopt;
  auto document = nlohmann::json::parse(read.bytes, nullptr, false);
  // Text that does not parse gives a discarded value, which is no object either, so this one check
  // covers both cases.
  if (!document.is_object()) return std::nullopt;
  return document;
}

nlohmann::json read_document(const std::filesystem::path& file) {
  return stored_document(file).value_or(nlohmann::json::object());
}

std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Moves a damaged defaults file aside under "<name>.unreadable-<ms>" beside it, so that the
// settings it may still hold are not overwritten; false when it could not be moved.
bool set_aside_damaged(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  auto moved = desktop::workspace::set_aside(
      file.parent_path(), name, unix_millis(),
      [&](std::uint64_t n) { return name + ".unreadable-" + std::to_string(n); });
  if (!moved) {
    std::cerr << "QEL Terminal: " << file.string()
              << " cannot be read and was not replaced: " << moved.message() << "\n";
    return false;
  }
  std::cerr << "QEL Terminal: " << file.string() << " could not be read; it was moved aside to "
            << moved->name << " and a new one was started\n";
  return true;
}

}  // namespace

std::filesystem::path Defaults::default_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one such as "conf" is ignored like an
  // empty one, so the file does not depend on the working directory.
  const std::filesystem::path base =
      config && *config == '/' ? std::filesystem::path(config) : home_folder() / ".config";
  return base / "qel-terminal" / "defaults.json";
}

std::optional<std::string> Defaults::string(const std::string& key) const {
  const auto document = read_document(file_);
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
  const auto document = read_document(file_);
  const auto found = document.find(key);
  // A value of another type, such as 1 or "true", counts as absent and is not converted.
  if (found == document.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool Defaults::set_string(const std::string& key, const std::string& value) { return set(key, value); }

bool Defaults::set_boolean(const std::string& key, bool value) { return set(key, value); }

bool Defaults::set(const std::string& key, const nlohmann::json& value) {
  const auto folder = file_.parent_path();
  // The last folder is made by mkdir to get mode 0700. If that fails, create_directories makes
  // only the parents, with their default mode, and mkdir tries again. A folder that already exists
  // keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // Starting from the stored object keeps the other keys when one changes.
  auto document = stored_document(file_);
  if (!document) {
    if (!set_aside_damaged(file_)) return false;
    document = nlohmann::json::object();
  }
  (*document)[key] = value;
  return desktop::replace_private(file_, document->dump(2) + "\n").ok();
}

}  // namespace qel::app
