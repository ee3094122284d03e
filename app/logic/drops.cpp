/*
 * Turns dropped paths into a call on the page, with file access behind DropFiles so that the
 * planning makes no system calls itself. readable_paths resolves each path, sends temporary files
 * through a copy and falls back to the input path at whichever step fails, so a file error never
 * shortens the list. drop_script filters and limits a list of paths and builds the JavaScript from
 * it. RealDropFiles does the disk work, and write_private_image stands apart from that path,
 * creating one file directly.
 */
#include "app/logic/drops.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "desktop/text/utf8.h"

namespace qel::app {
namespace {

// Random version 4 UUID in upper case, or an empty string when getrandom fails, which
// make_drop_directory takes as its own failure.
std::string upper_uuid() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `got` until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    got += static_cast<std::size_t>(n);
  }
  // These bits are fixed by the UUID format: the high half of byte 6 is the version (0xAB becomes
  // 0x4B) and the top two bits of byte 8 are the variant (0xFF becomes 0xBF).
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

bool temporary_path(std::string_view resolved, std::string_view temporary_root, unsigned uid) {
  const std::string portal = "/run/user/" + std::to_string(uid) + "/doc/";
  // An empty root would be a prefix of every path, so it is ruled out first. substr clamps its
  // length, so a path shorter than a prefix compares unequal instead of throwing.
  return (!temporary_root.empty() && resolved.substr(0, temporary_root.size()) == temporary_root) ||
         resolved.substr(0, 21) == "/private/var/folders/" ||
         resolved.find("/TemporaryItems/") != std::string_view::npos ||
         resolved.substr(0, portal.size()) == portal;
}

std::vector<std::string> readable_paths(const std::vector<std::string>& paths,
                                        std::string_view temporary_root, unsigned uid,
                                        DropFiles& files) {
  std::vector<std::string> result;
  std::optional<std::string> directory;
  bool directory_tried = false;
  for (const auto& path : paths) {
    const auto resolved = files.resolve(path);
    // The test uses the resolved path, so a link elsewhere that leads into a temporary folder is
    // copied too.
    if (!resolved || !temporary_path(*resolved, temporary_root, uid) || !files.copyable(*resolved)) {
      result.push_back(path);
      continue;
    }
    // A separate flag, since an empty `directory` also means a failed attempt, which must not be
    // repeated for each further path.
    if (!directory_tried) {
      directory_tried = true;
      directory = files.make_drop_directory();
    }
    if (!directory) {
      result.push_back(path);
      continue;
    }
    // The name comes from the resolved file, not from a link to it. Two sources with the same name
    // meet at one target: the second copy fails and its input path is kept.
    const std::string target =
        (std::filesystem::path(*directory) / std::filesystem::path(*resolved).filename()).string();
    if (const auto error = files.copy(*resolved, target)) {
      files.log("QEL drop: could not copy " + *resolved + ": " + *error);
      result.push_back(path);
    } else {
      result.push_back(target);
    }
  }
  return result;
}

std::optional<std::string> drop_script(const std::vector<std::string>& paths, std::optional<DropPoint> point) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) {
    // Counts accepted paths, so one skipped for bad UTF-8 does not use up a place.
    if (list.size() == DROP_LIMIT) break;
    // dump() throws on invalid UTF-8, so such a path must not get into the list.
    if (desktop::valid_utf8(path)) list.push_back(path);
  }
  if (list.empty()) return std::nullopt;
  std::string arguments = list.dump();
  // JSON has no NaN or infinity; such a point is dropped and the paths go without it.
  if (point && std::isfinite(point->x) && std::isfinite(point->y))
    arguments += "," + nlohmann::json{{"x", point->x}, {"y", point->y}}.dump();
  // The && makes the call do nothing while the page has not defined the function.
  return "window.qelDropFiles&&window.qelDropFiles(" + arguments + ")";
}

std::string dropped_image_name(std::int64_t unix_seconds) {
  return "image-" + std::to_string(unix_seconds) + ".png";
}

std::optional<std::string> RealDropFiles::resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here; it fails for a
  // path that does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string text = resolved;
  std::free(resolved);
  return text;
}

bool RealDropFiles::copyable(const std::string& resolved) {
  struct stat status {};
  return ::stat(resolved.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::optional<std::string> RealDropFiles::make_drop_directory() {
  const std::string name = upper_uuid();
  if (name.empty()) return std::nullopt;
  std::filesystem::path path = cache_home_;
  for (const char* level : {"qel-terminal", "drops", name.c_str()}) {
    path /= level;
    // An existing folder is fine for the two shared levels but not for the UUID level, which must
    // be new. The test compares pointers, which works because the list holds this same
    // name.c_str().
    if (::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && level != name.c_str()))
      return std::nullopt;
  }
  return path.string();
}

std::optional<std::string> RealDropFiles::copy(const std::string& from, const std::string& to) {
  std::error_code error;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error))
    return error ? error.message() : std::string("not copied");
  return std::nullopt;
}

void RealDropFiles::log(const std::string& line) { ::syslog(LOG_WARNING, "%s", line.c_str()); }

bool write_private_image(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error, so the unlink after a failed write removes a file
  // created by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could run forever without progress.
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace qel::app
