#include "desktop/presence/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "desktop/storage/private_file.h"
#include "desktop/storage/store_lock.h"
#include "desktop/presence/seat.h"
#include "desktop/presence/socket_push.h"
#include "desktop/presence/text_rules.h"

namespace qel::desktop::presence {
namespace {

using nlohmann::json;

constexpr std::size_t SAY_CHARACTERS = 160;
constexpr std::size_t REPLY_CHARACTERS = 2'000;

// Appends and trims of this process, one at a time; with the other services of the user, who
// share the journal, they meet at its lock file "presence.lock".
StoreTurn journal_turn;

const std::string* string_member(const json& event, const char* name) {
  if (!event.is_object()) return nullptr;
  auto found = event.find(name);
  if (found == event.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::filesystem::path journal_path(const std::filesystem::path& dir) {
  return dir / "presence.jsonl";
}

// The journal from the offset where a trim looks for its cut to the end: from the middle on,
// and in a journal that grew far past the limit (kept by something else meanwhile) its last
// JOURNAL_LIMIT bytes only, so that a trim reads no more than that whatever the size. None
// for anything but a regular file, or on an error.
std::optional<std::string> trim_window(const std::filesystem::path& path) {
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const auto length = static_cast<std::uintmax_t>(status.st_size);
  const std::uintmax_t from = std::max(length / 2, length - std::min(length, JOURNAL_LIMIT));
  if (::lseek(file.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  auto bytes = read_descriptor(file.get(), TRIM_READ_LIMIT);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void trim_locked(const std::filesystem::path& dir) {
  const std::filesystem::path path = journal_path(dir);
  std::optional<std::string> window = trim_window(path);
  if (!window) return;
  const std::size_t newline = window->find('\n');
  const std::size_t cut = newline == std::string::npos ? window->size() : newline + 1;
  // A temporary of its own: no other writer ever writes into it.
  (void)replace_private(path, std::string_view(*window).substr(cut), "presence.jsonl.tmp.",
                        Flush::none);
}

}  // namespace

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<json> sanitize(std::string_view seat, const json& event, std::uint64_t at) {
  if (!vesk::valid_seat(seat)) return fail("invalid seat");
  const std::string* kind_member = string_member(event, "kind");
  const std::string kind = kind_member ? *kind_member : std::string();
  if (kind != "act" && kind != "say" && kind != "done") {
    return fail("kind must be act, say or done");
  }
  json record = {{"seat", seat}, {"kind", kind}, {"at", at}};
  if (const std::string* say = string_member(event, "say")) {
    record["say"] = plain(*say, SAY_CHARACTERS);
  }
  if (kind == "act") {
    const std::string* id = string_member(event, "id");
    if (id == nullptr || !token(*id, 80)) return fail("act needs an id");
    record["id"] = *id;
    if (const std::string* tool = string_member(event, "tool"); tool && token(*tool, 48)) {
      record["tool"] = *tool;
    }
    const std::string* status_member = string_member(event, "status");
    const std::string status = status_member ? *status_member : std::string("start");
    if (status != "start" && status != "ok" && status != "fail" && status != "wait") {
      return fail("status must be start, ok, fail or wait");
    }
    record["status"] = status;
    const std::string* attention = string_member(event, "attention");
    if (status == "wait" && attention && (*attention == "permission" || *attention == "question")) {
      record["attention"] = *attention;
    }
    if (const std::string* reply = string_member(event, "reply")) {
      record["reply"] = plain(*reply, REPLY_CHARACTERS);
    }
  }
  if (const std::string* device = string_member(event, "device"); device && token(*device, 40)) {
    record["device"] = *device;
  }
  return record;
}

std::string line_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::uintmax_t> append_private_line(const std::filesystem::path& path,
                                                  std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  OwnedDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::nullopt;
  // One write per line: with O_APPEND, lines of other writers cannot land inside it.
  (void)!::write(file.get(), bytes.data(), bytes.size());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(status.st_size);
}

void append(const std::filesystem::path& dir, const json& record) {
  const std::string line = line_of(record);
  // Without the hold (no directory, or a service stopped while it holds the lock) the line is
  // not written: written then, a trim of that service could drop it unseen.
  auto held = StoreHold::take(journal_turn, journal_path(dir));
  if (!held) return;
  auto size = append_private_line(journal_path(dir), line);
  if (size && *size > JOURNAL_LIMIT) trim_locked(dir);
}

void trim(const std::filesystem::path& dir) {
  auto held = StoreHold::take(journal_turn, journal_path(dir));
  if (held) trim_locked(dir);
}

void overlay(const std::filesystem::path& dir, const json& record) {
  push_line(dir / "presence.sock", line_of(record));
}

Result<json> record_in(const std::filesystem::path& dir, std::string_view seat, const json& event) {
  auto record = sanitize(seat, event, now_ms());
  if (!record) return record.error();
  append(dir, *record);
  overlay(dir, *record);
  return json{{"ok", true}};
}

}  // namespace qel::desktop::presence
