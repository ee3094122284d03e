/*
 * Supplies the decisions and texts around a download, from whether it may start to the origin
 * written on the saved file. The panel title and the recorded origin both rest on `parse_url`, but
 * an unreadable address only makes the title generic, whereas `record_origin` fails on it.
 */
#include "app/browser/downloads.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "app/logic/url.h"

namespace qel::app::browser {

bool accept_download(const DownloadStart& start) {
  return start.selection_in_range && start.from_selected_live_view && !start.pane_hidden && start.view_in_window;
}

std::string save_panel_title(std::string_view response_uri) {
  const auto url = parse_url(response_uri);
  return "Save download from " + (url && !url->host.empty() ? url->host : std::string("website"));
}

// Trailing slashes go first, so "a/b/" gives "b" rather than an empty name; "/" alone still gives
// an empty one.
std::string suggested_file_name(std::string_view suggested) {
  while (!suggested.empty() && suggested.back() == '/') suggested.remove_suffix(1);
  const auto slash = suggested.rfind('/');
  return std::string(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
}

std::optional<std::string> save_panel_folder(
    const char* downloads, const char* home,
    const std::function<bool(const std::string&)>& is_folder) {
  // Null, empty and relative entries are skipped before `is_folder` is asked.
  for (const char* folder : {downloads, home})
    if (folder && folder[0] == '/' && is_folder(folder)) return std::string(folder);
  return std::nullopt;
}

bool path_taken(const std::string& path) {
  struct stat status;
  // Only ENOENT means free: a path that cannot be examined, for example for lack of permission,
  // counts as taken.
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

std::string download_failed_text(int code) {
  return "Download failed (" + std::to_string(code) + "); retry from the website.";
}

std::optional<std::string> origin_url(std::string_view source) {
  const auto url = parse_url(source);
  if (!url || url->host.empty()) return std::nullopt;
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

Status record_origin(const std::string& path, std::string_view source) {
  const auto origin = origin_url(source);
  if (!origin) return fail("the source has no origin");
  // Both attributes get the same reduced origin, without path or query. The first failure returns
  // at once, so an error can leave the first attribute written and the second not.
  for (const char* name : {ORIGIN_ATTRIBUTE, REFERRER_ATTRIBUTE})
    if (::lsetxattr(path.c_str(), name, origin->data(), origin->size(), 0) != 0)
      return fail(std::string("lsetxattr ") + name + ": " + std::strerror(errno));
  return {};
}

}  // namespace qel::app::browser
