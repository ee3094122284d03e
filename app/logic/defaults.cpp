#include "app/logic/defaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/private_file.h"

namespace qel::app {
namespace {

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

nlohmann::json read_document(const std::filesystem::path& file) {
  const auto read = desktop::read_private_file(file);
  if (read.outcome != desktop::PrivateRead::read) return nlohmann::json::object();
  auto document = nlohmann::json::parse(read.bytes, nullptr, false);
  return document.is_object() ? document : nlohmann::json::object();
}

}  // namespace

std::filesystem::path Defaults::default_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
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
  if (found == document.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool Defaults::set_string(const std::string& key, const std::string& value) { return set(key, value); }

bool Defaults::set_boolean(const std::string& key, bool value) { return set(key, value); }

bool Defaults::set(const std::string& key, const nlohmann::json& value) {
  const auto folder = file_.parent_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  auto document = read_document(file_);
  document[key] = value;
  return desktop::replace_private(file_, document.dump(2) + "\n").ok();
}

}  // namespace qel::app
