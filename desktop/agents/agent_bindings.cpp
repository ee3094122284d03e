/*
 * Reads `agents.json` and the bridge records afresh on every call and keeps nothing in between.
 * Two entry points share the strict parser but treat trouble differently: `bound` reports a defect
 * as an error and opens the transcript, while `mind` treats a defect as "no name here" and goes on
 * to the bridge record. The transcript path ties them together, because `mind` accepts a name only
 * from a record that gives exactly the path it was passed.
 */
#include "desktop/agents/agent_bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "desktop/text/utf8.h"
#include "protocol/strict_json.h"

namespace qel::desktop::agent_log {

struct BindingEntry {
  std::string kind;
  std::string path;
  // Empty when the binding names no mind; the lookup then falls through to the bridge record.
  std::optional<std::string> mind;
};

}  // namespace qel::desktop::agent_log

namespace qel::protocol::json {
template <>
struct Record<desktop::agent_log::BindingEntry> {
  static constexpr std::string_view name = "Binding";
  // `Self` is deduced, so one field list can serve both a const entry and one being filled.
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("kind", self.kind);
    visit("path", self.path);
    visit("mind", self.mind);
  }
};
}  // namespace qel::protocol::json

namespace qel::desktop::agent_log {
namespace {

namespace strict = protocol::json;

// Limits the two name lookups only; `bound` parses what read_private_file returned without this
// test.
constexpr std::size_t MIND_READ_LIMIT = 65'536;
constexpr std::string_view AGENTS_SCHEMA = "qel.agents.v1";
constexpr std::string_view BRIDGE_SCHEMA = "qel.codex-bridge.v1";
constexpr std::string_view TRANSCRIPT_KIND = "claude-jsonl";

struct BindingFile {
  std::string schema;
  // The transparent comparator lets `find` take a string_view without building a std::string.
  std::map<std::string, BindingEntry, std::less<>> sessions;
};

// `agents.json` read strictly: exactly the keys `schema` and `sessions`, each once, and
// bindings with only their own keys; a session named twice is refused too.
Result<BindingFile> parse_binding_file(std::string_view text) {
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  strict::Reader reader(text);
  BindingFile file;
  // Separate flags are needed because the values cannot tell: `"schema": ""` leaves the same empty
  // string as a missing key.
  bool has_schema = false, has_sessions = false;
  if (!reader.begin_object("struct", "File")) return reader.error();
  std::string_view key;
  while (reader.next_key(key)) {
    if (key == "schema") {
      // The comma expression records the refusal in the reader first and then returns the reader's
      // error.
      if (has_schema) return (reader.refuse("duplicate field `schema`"), reader.error());
      has_schema = true;
      if (!reader.read(file.schema)) return reader.error();
    } else if (key == "sessions") {
      if (has_sessions) return (reader.refuse("duplicate field `sessions`"), reader.error());
      has_sessions = true;
      if (!reader.begin_object("a map")) return reader.error();
      std::string_view session;
      while (reader.next_key(session)) {
        std::string name(session);
        // This test has to come before the read below, where `operator[]` inserts the entry; after
        // that the name would always be found.
        if (file.sessions.count(name)) {
          return (reader.refuse("duplicate session `" + name + "`"), reader.error());
        }
        if (!strict::read_value(reader, file.sessions[name])) return reader.error();
      }
      // `next_key` returns false both at the end of the object and on an error, so each loop is
      // followed by a test of `failed()`.
      if (reader.failed()) return reader.error();
    } else {
      reader.refuse("unknown field `" + std::string(key) + "`, expected `schema` or `sessions`");
      return reader.error();
    }
  }
  if (reader.failed()) return reader.error();
  // Missing keys are reported before `finish` is asked, so the text `{}` gives "missing field
  // `schema`".
  if (!has_schema) return fail("missing field `schema`");
  if (!has_sessions) return fail("missing field `sessions`");
  if (!reader.finish()) return reader.error();
  return file;
}

// A NUL byte is refused because `open` takes a C string: "/a\0b" would pass as one path here and
// open "/a".
bool absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Opens first and then examines the open descriptor, so replacing the path in between cannot swap
// the file. A symbolic link is followed, and the type and owner tests then describe its target.
Result<Transcript> open_transcript(const std::string& path) {
  // The descriptor gets its owner at once, so the early returns below need no close of their own.
  auto file =
      std::make_unique<OwnedDescriptor>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file->get() < 0) return fail(std::strerror(errno));
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail("agent log must be a file owned by this user");
  }
  return Transcript{path, std::move(file)};
}

// A private file of at most 64 KiB, or nothing.
std::optional<std::string> small_private_file(const std::filesystem::path& path) {
  PrivateFileRead read = read_private_file(path);
  // A file of exactly 65,536 bytes still counts; one byte more is treated like a missing file.
  if (read.outcome != PrivateRead::read || read.bytes.size() > MIND_READ_LIMIT) return std::nullopt;
  // The move is written out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(read.bytes);
}

std::optional<std::string> mind_from_bindings(const std::filesystem::path& state_dir,
                                              std::string_view session,
                                              std::string_view transcript_path) {
  auto text = small_private_file(state_dir / "agents.json");
  if (!text) return std::nullopt;
  auto file = parse_binding_file(*text);
  if (!file || file->schema != AGENTS_SCHEMA) return std::nullopt;
  auto found = file->sessions.find(session);
  if (found == file->sessions.end()) return std::nullopt;
  const BindingEntry& binding = found->second;
  // The path is compared byte for byte, with no normalising: "/a//b" does not match "/a/b".
  if (binding.kind != TRANSCRIPT_KIND || binding.path != transcript_path) return std::nullopt;
  if (!binding.mind || !valid_mind(*binding.mind)) return std::nullopt;
  return binding.mind;
}

std::optional<std::string> mind_from_bridge(const std::filesystem::path& state_dir,
                                            std::string_view session,
                                            std::string_view transcript_path) {
  // The session becomes part of a file name, so it must be an id that was already checked; the
  // events route passes it through `session_path` first.
  auto text = small_private_file(state_dir / "codex-bridge" / (std::string(session) + ".json"));
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below refuses as well.
  auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // An empty optional is unequal to any string, so a missing or non-string member fails here just
  // like a wrong one.
  if (text_member("schema") != BRIDGE_SCHEMA || text_member("session") != session ||
      text_member("projection") != transcript_path) {
    return std::nullopt;
  }
  auto seat = text_member("seat");
  if (!seat || !valid_mind(*seat)) return std::nullopt;
  return seat;
}

}  // namespace

Status private_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return fail(std::strerror(errno));
  if (!is_private_file(status)) return fail(std::string(PRIVATE_FILE_ERROR));
  return {};
}

bool valid_mind(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool id_ok(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// Separates "no binding" from "bad binding": an absent file or unlisted session is a success
// holding an empty optional, and everything else that stops the lookup is an error. The whole file
// must parse, so a defect in one session's entry fails the lookup for the others too.
Result<std::optional<Transcript>> bound(const std::filesystem::path& state_dir,
                                        std::string_view session) {
  PrivateFileRead read = read_private_file(state_dir / "agents.json");
  switch (read.outcome) {
    case PrivateRead::missing:
      // The inner optional is spelled out so that the result is a success with nothing in it.
      return std::optional<Transcript>();
    case PrivateRead::not_private:
      return fail(std::string(PRIVATE_FILE_ERROR)).context("agents.json");
    case PrivateRead::failed:
      return fail("agents.json could not be read");
    case PrivateRead::read:
      break;
  }
  auto file = parse_binding_file(read.bytes);
  if (!file) return file.error();
  if (file->schema != AGENTS_SCHEMA) return fail("unsupported agents file");
  auto found = file->sessions.find(session);
  if (found == file->sessions.end()) return std::optional<Transcript>();
  const BindingEntry& binding = found->second;
  if (binding.kind != TRANSCRIPT_KIND || !absolute_path(binding.path)) {
    return fail("unsupported agent log binding");
  }
  auto transcript = open_transcript(binding.path);
  if (!transcript) return transcript.error();
  return std::optional<Transcript>(std::move(*transcript));
}

std::optional<std::string> mind(const std::filesystem::path& state_dir, std::string_view session,
                                std::string_view transcript_path) {
  // Catches exceptions too, such as a failed allocation, so a missing name cannot make the
  // caller's reply fail.
  try {
    // Any refusal in the binding, including an invalid mind, leads on to the bridge record.
    if (auto name = mind_from_bindings(state_dir, session, transcript_path)) return name;
    return mind_from_bridge(state_dir, session, transcript_path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qel::desktop::agent_log
