#pragma once
// The saved browsing session, "browser-tabs.json": the tabs in strip order and the selected
// one, written compactly with keys in a fixed order so that an unchanged session gives the
// same bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app::browser {

inline constexpr std::size_t TAB_LIMIT = 200;
inline constexpr std::size_t TITLE_LIMIT = 160;   // grapheme clusters
inline constexpr std::size_t URL_LIMIT = 16384;   // bytes

struct SessionEntry {
  std::string id;
  std::optional<std::string> url;
  std::string title;
  bool keep_awake = false;

  bool operator==(const SessionEntry&) const = default;
};

struct Session {
  long long schema = 1;
  std::optional<std::string> selected;
  std::vector<SessionEntry> tabs;

  bool operator==(const Session&) const = default;
};

// A UUID in its 36-character text form, either letter case.
bool valid_uuid(std::string_view text);

// Every rule of a saved session: schema 1, at most 200 tabs, unique UUID ids, a selected id
// that names a tab, titles of at most 160 grapheme clusters, URLs of at most 16,384 bytes that
// pass the public-web test.
bool valid_session(const Session& session);

// {"schema":1,"selected":"…","tabs":[{"id":"…","url":"…","title":"…","keepAwake":false}]}
std::string encode_session(const Session& session);

// Reads the document; unknown keys are ignored. None for text that is not JSON, a repeated
// key, or a required key that is missing or of another type.
std::optional<Session> decode_session(std::string_view text);

}  // namespace qel::app::browser
