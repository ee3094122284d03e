/*
 * Turns a private file into a workspace address in two stages: the path is opened and its file
 * judged and read within a size limit, then the text is judged as JSON and joined into a URL for
 * loopback_workspace, which has the last word. A refusal at either stage yields nullopt.
 */
#include "app/logic/pinned_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

namespace qel::app {
namespace {

bool hex_capability(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<WorkspaceAddress> pinned_workspace_from_text(std::string_view text) {
  // Duplicate keys cannot change the outcome here: every value must be a string either way,
  // and the file is the user's own.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  for (const auto& [key, value] : document.items())
    if (!value.is_string()) return std::nullopt;
  if (!document.contains("address") || !document.contains("capability")) return std::nullopt;
  const auto capability = document["capability"].get<std::string>();
  if (!hex_capability(capability)) return std::nullopt;
  return loopback_workspace("http://" + document["address"].get<std::string>() + "/#" + capability);
}

std::optional<WorkspaceAddress> read_pinned_workspace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::string text;
  // Checking the open descriptor, not the path, ties the answer to the file that is read. Mode
  // 0600 passes; 0640 leaves 040 under the mask and fails.
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
  while (ok) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each chunk, so an oversized file stops the loop at most 1,024 bytes past the
    // limit.
    if (text.size() > PINNED_FILE_LIMIT) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return pinned_workspace_from_text(text);
}

}  // namespace qel::app
