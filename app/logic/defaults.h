#pragma once
// User defaults: "$XDG_CONFIG_HOME/qel-terminal/defaults.json", a JSON object of the keys the
// application keeps (window frames), 0600 in a 0700 folder, replaced whole on every change.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qel::app {

class Defaults {
 public:
  explicit Defaults(std::filesystem::path file) : file_(std::move(file)) {}

  // "$XDG_CONFIG_HOME/qel-terminal/defaults.json", "~/.config/..." without it.
  static std::filesystem::path default_file();

  std::optional<std::string> string(const std::string& key) const;
  bool set_string(const std::string& key, const std::string& value);
  std::optional<bool> boolean(const std::string& key) const;
  bool set_boolean(const std::string& key, bool value);

 private:
  bool set(const std::string& key, const nlohmann::json& value);
  std::filesystem::path file_;
};

}  // namespace qel::app
