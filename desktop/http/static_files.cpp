/*
 * Answers GET and HEAD with a file from below the assets folder. serve() decodes the path,
 * rebuilds it from plain segments, resolves symbolic links and compares the result with the
 * resolved root before it reads the whole file into memory. Every refusal after the method check
 * is the same 404. Nothing is cached, so a changed file shows at the next request.
 */
#include "desktop/http/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "desktop/http/percent.h"
#include "desktop/http/static_files_hold.h"

namespace qel::desktop {

namespace {

HttpResponse not_found() { return HttpResponse::text(404, "Not Found"); }

std::optional<std::string> real_path(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Compares text only, so both paths must come from real_path(). The added slash keeps siblings
// out: with the root "/a/web", "/a/web2/x" starts with the root but not with "/a/web/".
bool inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

std::optional<std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW fails if the
  // last component has become a symbolic link since it was resolved. The fstat() below then judges
  // the very file that was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> content;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    std::string data;
    // Only a hint: the loop reads to the end of the file, whatever size was reported.
    data.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[65536];
    for (;;) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      // The content is set only here, so a read error midway gives nullopt and not a cut body; an
      // empty file gives an empty string.
      if (got == 0) {
        content = std::move(data);
        break;
      }
      data.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
  };
  std::string extension = file.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = types.find(extension);
  return found == types.end() ? std::string_view("application/octet-stream") : found->second;
}

StaticFiles::StaticFiles(std::filesystem::path assets) : assets_(std::move(assets)) {}

HttpResponse StaticFiles::serve(std::string_view method, std::string_view raw_path) const {
  if (method != "GET" && method != "HEAD") {
    return HttpResponse::text(405, "Method Not Allowed");
  }
  hold_static_files_for_tests();
  if (!raw_path.starts_with("/")) return not_found();
  auto decoded = percent_decode(raw_path);
  // A zero byte would end the path early in the C calls below.
  if (!decoded || decoded->find('\0') != std::string::npos) return not_found();

  // Keep plain segments only; any ".." refuses the path instead of being resolved.
  std::filesystem::path relative;
  std::string_view rest = *decoded;
  // Splitting follows decoding, so an encoded slash separates segments too. "/a//./b" becomes
  // "a/b", and "/" leaves `relative` empty, which leads to the root's index.html.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment == "..") return not_found();
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  auto root = real_path(assets_);
  if (!root) return not_found();
  auto target = real_path(std::filesystem::path(*root) / relative);
  if (!target || !inside(*root, *target)) return not_found();
  struct stat status {};
  if (::stat(target->c_str(), &status) != 0) return not_found();
  if (S_ISDIR(status.st_mode)) {
    // Resolved and checked again, as index.html may itself be a link that leads outside.
    target = real_path(std::filesystem::path(*target) / "index.html");
    if (!target || !inside(*root, *target)) return not_found();
  }
  auto content = read_regular_file(*target);
  if (!content) return not_found();
  HttpResponse response;
  response.content_type = std::string(content_type_for(*target));
  response.body = std::move(*content);
  return response;
}

}  // namespace qel::desktop
