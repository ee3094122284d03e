#pragma once
// Where the browsing session is kept: "browser-tabs.json" in a private folder of the
// application's data folder, read whole (at most 4,000,000 bytes) and replaced atomically
// through a 0600 temporary file. An unchanged session is not written again.

#include <filesystem>
#include <optional>
#include <string>

#include "app/browser/session.h"

namespace qel::app::browser {

inline constexpr std::string_view SESSION_FILE_NAME = "browser-tabs.json";
// Files of this size or larger are refused unread.
inline constexpr std::size_t SESSION_SIZE_LIMIT = 4000001;

struct SessionStoreError {
  enum Code { other = 0, invalid = 1, too_large = 2 };
  Code code = other;
  std::string message;  // the system's text for `other`
};

template <class T>
struct SessionStoreResult {
  std::optional<T> value;
  std::optional<SessionStoreError> error;
};

class SessionStore {
 public:
  explicit SessionStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // "$XDG_DATA_HOME/qel-terminal/<application id>" ("~/.local/share/..." without it).
  static std::filesystem::path default_directory(const std::string& application_id);

  std::filesystem::path file() const { return directory_ / SESSION_FILE_NAME; }

  // No value and no error when there is no file.
  SessionStoreResult<Session> load() const;
  // Validates and writes; folders made here are 0700.
  std::optional<SessionStoreError> save(const Session& session) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace qel::app::browser
