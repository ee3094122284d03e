#pragma once
// Downloads without widgets: which downloads the pane accepts, how the save panel is titled and
// pre-filled, when a chosen path counts as taken, the texts of every outcome, and the origin
// recorded on a saved file. A download is accepted only from the tab the person is looking at,
// saved only where they chose and never over anything already at that path, and reported once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace qel::app::browser {

inline constexpr std::string_view STATUS_DOWNLOAD_STARTED = "Download started";
inline constexpr std::string_view STATUS_BACKGROUND_DOWNLOAD = "Background download blocked";
inline constexpr std::string_view STATUS_DOWNLOAD_UNSUPPORTED = "Download blocked: unsupported address";
inline constexpr std::string_view STATUS_DOWNLOAD_WINDOW_BUSY = "Download cancelled: browser window unavailable or busy";
inline constexpr std::string_view STATUS_DOWNLOAD_EXISTS = "Choose a new filename; the existing file was kept.";
inline constexpr std::string_view STATUS_DOWNLOAD_CANCELLED = "Download cancelled";
inline constexpr std::string_view STATUS_DOWNLOAD_STATE_UNAVAILABLE = "Download state unavailable";
inline constexpr std::string_view STATUS_DOWNLOAD_COMPLETE = "Download complete";
inline constexpr std::string_view STATUS_DOWNLOAD_UNMARKED =
    "Download saved, but origin attributes or source metadata could not be recorded. Do not open the file yet.";
inline constexpr std::string_view STATUS_DOWNLOADS_CANCELLED = "Downloads cancelled";

// The extended attributes that carry a saved file's origin.
inline constexpr const char* ORIGIN_ATTRIBUTE = "user.xdg.origin.url";
inline constexpr const char* REFERRER_ATTRIBUTE = "user.xdg.referrer.url";

// What the pane knows when a download starts.
struct DownloadStart {
  bool selection_in_range = false;
  bool from_selected_live_view = false;
  bool pane_hidden = false;
  bool view_in_window = false;
};
bool accept_download(const DownloadStart& start);

// "Save download from <host>", or "website" for an address without one.
std::string save_panel_title(std::string_view response_uri);
// The suggested file name's last path component: a suggestion never picks a folder.
std::string suggested_file_name(std::string_view suggested);

// The folder the save panel opens in: the person's downloads folder (XDG_DOWNLOAD_DIR, none when
// it is not set) where that is a folder, else their home; none when neither is (the panel then
// chooses). Never the process's working folder, which is "/" for a program that a launcher
// started. Only absolute paths count; `is_folder` tells whether one is a folder.
std::optional<std::string> save_panel_folder(
    const char* downloads, const char* home,
    const std::function<bool(const std::string&)>& is_folder);

// True when anything at all is at the path, a dangling symbolic link included (lstat).
bool path_taken(const std::string& path);

// "Download failed (<code>); retry from the website."
std::string download_failed_text(int code);

// The address reduced to scheme "://" host, with ":" port when it has one; none when it does not
// read as a URL with a host.
std::optional<std::string> origin_url(std::string_view source);

// Writes the source's origin into both attributes of the file at the path, never through a
// symbolic link. The error names the failed call and errno's text.
Status record_origin(const std::string& path, std::string_view source);

// The one report a download gets: the first of its outcomes counts, every later one is dropped
// (WebKitGTK reports "failed" for the pane's own cancels and "finished" after "failed").
class DownloadReport {
 public:
  // True (and the text is kept) only for the first report.
  bool report(std::string_view text) {
    if (text_) return false;
    text_ = std::string(text);
    return true;
  }
  bool reported() const { return text_.has_value(); }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

}  // namespace qel::app::browser
