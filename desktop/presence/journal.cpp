#include "desktop/presence/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "desktop/storage/private_file.h"
#include "desktop/presence/seat.h"
#include "desktop/presence/socket_push.h"
#include "desktop/presence/text_rules.h"

namespace qel::desktop::presence {
namespace {

using nlohmann::json;

constexpr std::size_t SAY_CHARACTERS = 160;
constexpr std::size_t REPLY_CHARACTERS = 2'000;

std::mutex journal_mutex;  // appends and trims of this process, one at a time

const std::string* string_member(const json& event, const char* name) {
  if (!event.is_object()) return nullptr;
  auto found = event.find(name);
  if (found == event.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::filesystem::path journal_path(const std::filesystem::path& dir) {
  return dir / "presence.jsonl";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void trim_locked(const std::filesystem::path& dir) {
  const std::filesystem::path path = journal_path(dir);
  // A journal far past the limit was not kept by this module (other writers share it); it is
  // left alone rather than read whole.
  std::optional<std::string> read = read_bounded_regular_file(path, TRIM_READ_LIMIT);
  if (!read) return;
  const std::string& content = *read;
  const std::size_t newline = content.find('\n', content.size() / 2);
  const std::size_t cut = newline == std::string::npos ? content.size() : newline + 1;

  std::filesystem::path temporary = path;
  temporary.replace_extension("jsonl.tmp");
  OwnedDescriptor out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return;
  ::fchmod(out.get(), 0600);  // an older temporary keeps its own mode otherwise
  bool written = write_all(out.get(), std::string_view(content).substr(cut));
  if (out.close() != 0 || !written) return;
  ::rename(temporary.c_str(), path.c_str());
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
  std::lock_guard lock(journal_mutex);
  auto size = append_private_line(journal_path(dir), line);
  if (size && *size > JOURNAL_LIMIT) trim_locked(dir);
}

void trim(const std::filesystem::path& dir) {
  std::lock_guard lock(journal_mutex);
  trim_locked(dir);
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
