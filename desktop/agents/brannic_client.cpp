/*
 * Builds the command line for `bn` from the environment and a few fixed places, and runs it with a
 * time-out. `run` asks `bn_bin` and `home` on each call, and `handle` reads its file under the
 * same `home`, so a changed variable takes effect at the next operation.
 */
#include "desktop/agents/brannic_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/agents/command_runner.h"
#include "desktop/storage/private_file.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::decide {
namespace {

// A variable set to empty text is still a value; only an unset or non-UTF-8 one gives nothing.
std::optional<std::string> utf8_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Follows links and accepts any kind of file; whether it can be executed is not tested.
bool exists(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

// Only listed words reach the note; "hallway" and "inbox", for example, are logged as "request".
std::string note_verb(std::string_view verb) {
  static constexpr std::array<std::string_view, 7> named = {"read",  "state", "asks", "react",
                                                            "cards", "say",   "get"};
  for (std::string_view name : named) {
    if (verb == name) return std::string(name);
  }
  return "request";
}

}  // namespace

std::string bn_bin() {
  if (auto configured = utf8_environment("QEL_BN_BIN")) return *configured;
  for (const char* fixed : {"/usr/local/bin/bn", "/opt/homebrew/bin/bn"}) {
    if (exists(fixed)) return fixed;
  }
  // Without a usable HOME this is the relative path ".local/bin/bn".
  return (std::filesystem::path(utf8_environment("HOME").value_or("")) / ".local/bin/bn").string();
}

std::filesystem::path home() {
  if (const char* configured = std::getenv("QEL_OWNER_BN_HOME")) return configured;
  return std::filesystem::path(utf8_environment("HOME").value_or(".")) / ".brannic-morlan";
}

std::optional<std::string> handle() {
  auto text = read_bounded_regular_file(home() / "config.json", CONFIG_FILE_LIMIT);
  if (!text) return std::nullopt;
  auto config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return std::nullopt;
  auto found = config.find("handle");
  if (found == config.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<std::string> run(std::string_view verb, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout) {
  // Each argument stays its own element, and `--home` comes before the subcommand.
  std::vector<std::string> argv = {bn_bin(), "--home", home().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto output = run_command(argv, timeout);
  if (!output) {
    std::string note = "Brannic " + note_verb(verb) + " failed\n";
    // The note is best effort: a failed write does not change the result.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, note.data(), note.size());
  }
  return output;
}

}  // namespace qel::desktop::decide
