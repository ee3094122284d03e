#include "desktop/speech/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "desktop/storage/private_file.h"
#include "desktop/speech/speech.h"

namespace qel::desktop::speech {
namespace {

constexpr std::string_view PREFIX = "qel-speech-";

// The prefix and the six letters or digits that mkdtemp puts in place of XXXXXX.
bool staging_name(std::string_view name) {
  if (!name.starts_with(PREFIX) || name.size() != PREFIX.size() + 6) return false;
  for (char c : name.substr(PREFIX.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// One pass over the temporary folder: removes the stale staging folders and answers the last
// change of the oldest one it had to keep, if any.
std::optional<std::time_t> remove_stale_staging_once() {
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  std::optional<std::time_t> oldest;
  for (std::filesystem::directory_iterator entry(temporary, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto& path = entry->path();
    if (!staging_name(path.filename().native())) continue;
    // In a shared temporary folder (sticky) no one else can move or replace an entry of ours,
    // so what lstat saw is what gets removed; a link found there is never followed.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (now - status.st_mtime <= ENGINE_LIMIT.count()) {
      if (!oldest || status.st_mtime < *oldest) oldest = status.st_mtime;
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  return oldest;
}

}  // namespace

StagingFolder::~StagingFolder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool StagingFolder::create(std::string_view recording) {
  auto pattern =
      (std::filesystem::temp_directory_path() / (std::string(PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return false;
  folder_ = pattern;
  return write_private(folder_ / "recording.wav", recording).ok();
}

void remove_stale_staging() {
  auto oldest = remove_stale_staging_once();
  if (!oldest) return;
  // A folder kept now may be a killed service's, which nothing but a later pass would remove:
  // pass again once the oldest kept one is older than an engine may run, until none is kept.
  std::thread([first = *oldest] {
    for (std::optional<std::time_t> kept = first; kept; kept = remove_stale_staging_once()) {
      const std::time_t wait = *kept + ENGINE_LIMIT.count() + 1 - std::time(nullptr);
      if (wait > 0) std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
  }).detach();
}

}  // namespace qel::desktop::speech
