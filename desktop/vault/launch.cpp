/*
 * Merges the process's own environment with the released secrets into one list of NAME=value
 * strings, runs the session binary once with it, and returns the trimmed output as the new
 * session's id. The list must outlive that run, which gets it by pointer. Its destructor wipes the
 * entries on each return path.
 */
#include "desktop/vault/launch.h"

#include <cstring>

#include "desktop/sessions/keeper_gateway.h"
#include "desktop/sessions/session_command.h"
#include "desktop/storage/private_file.h"

extern char** environ;

namespace qel::desktop::vault {
namespace {

// Environment entries, wiped when dropped: they carry secret values.
struct Environment {
  std::vector<std::string> entries;
  ~Environment() {
    for (auto& entry : entries) wipe(entry);
  }
};

// A printed "ab12\n" has first 0 and last 3, giving "ab12"; whitespace alone gives an empty
// string.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<std::string> launch_with_secrets(const std::filesystem::path& session_binary,
                                        const std::filesystem::path& state_dir,
                                        const HashedProgram& program,
                                        const std::vector<std::string>& arguments,
                                        const Released& secrets) {
  const Error launch_failed = fail("launch failed after disclosure");
  Environment environment;
  environment.entries.reserve(secrets.values.size() + 64);
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // Without a '=' find returns npos, so the whole entry counts as the name.
    auto name = text.substr(0, text.find('='));
    if (secrets.values.contains(std::string(name))) continue;
    environment.entries.emplace_back(text);
  }
  for (const auto& [name, value] : secrets.values) {
    if (value.find('\0') != std::string::npos) return launch_failed;
    std::string entry;
    // Exact room for NAME=value: growing while the value is appended could leave an unwiped part
    // of it in freed memory.
    entry.reserve(name.size() + 1 + value.size());
    entry += name;
    entry += '=';
    entry += value;
    environment.entries.push_back(std::move(entry));
  }
  std::vector<std::string> words = {"--state-dir", state_dir.string(), "new", "--holds-secrets",
                                    "--",          program.command};
  words.insert(words.end(), arguments.begin(), arguments.end());
  CommandLimits limits;
  limits.timeout = std::chrono::seconds(30);  // `new` waits at most 5 s for its keeper
  auto output = run_command(session_binary, words, std::nullopt, limits, &environment.entries);
  if (!output || output->exit_status != 0) return launch_failed;
  std::string id = trimmed(output->out);
  // Exit status 0 is not enough: session_path must also accept the output as an id.
  if (!session_path(state_dir, id)) return fail("invalid session");
  return id;
}

}  // namespace qel::desktop::vault
