/*
 * Queues a notice into a Codex thread once the thread is shown to be live, and reports each
 * outcome as a JSON object with a `state`. `notify` loads the answered message, takes the thread
 * id from its cargo, has `live_binding` look for a record that proves the thread, and passes the
 * ids to `queue_once`. That last step does not check liveness itself. The proof joins
 * `agents.json`, a bridge record, the session file's first line and the running process. The
 * delivery file named after the reply id is the state that repeated and concurrent calls share.
 */
#include "desktop/agents/bridge_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "desktop/agents/brannic_reads.h"
#include "desktop/agents/command_runner.h"
#include "desktop/storage/private_file.h"
#include "desktop/sessions/labels.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::bridge_delivery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view BRIDGE_SCHEMA = "qel.codex-bridge.v1";
constexpr std::string_view TRANSCRIPT_KIND = "claude-jsonl";
constexpr std::size_t FIRST_LINE_LIMIT = 65'536;

json state(const char* name) { return json{{"state", name}}; }

// Parses at most JSON_FILE_LIMIT bytes of an open file; nothing when it holds more.
std::optional<json> parse_open_file(int fd) {
  // The extra byte tells a file of exactly 65'536 bytes, which is parsed, from a longer one, which
  // is refused.
  auto bytes = read_descriptor(fd, JSON_FILE_LIMIT + 1);
  if (!bytes || bytes->size() > JSON_FILE_LIMIT) return std::nullopt;
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A private file of this user (the final component not followed) read as JSON; the checks
// apply to the opened descriptor, and a FIFO there holds nothing.
std::optional<json> read_private_json(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait. Checking the descriptor and
  // not the path means that the file checked is the file read, even if the path is replaced
  // meanwhile.
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !is_private_file(status)) return std::nullopt;
  return parse_open_file(file.get());
}

// The pointer refers into `object`, so it must not be used after that object is changed or
// destroyed.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// The first line of the Codex session file as JSON. The file is opened without blocking and
// must be a regular file, so that a FIFO put there cannot hold the say.
std::optional<json> session_first_line(const std::string& source) {
  OwnedDescriptor file(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto bytes = read_descriptor(file.get(), FIRST_LINE_LIMIT + 1);
  if (!bytes) return std::nullopt;
  std::string_view line = *bytes;
  // The line keeps its newline, which counts towards the limit: at most 65'535 bytes and a
  // newline, or 65'536 bytes in a file without one. The file itself may be far longer. Only this
  // line is checked as UTF-8, so a character cut at the end of the read does no harm.
  if (auto newline = line.find('\n'); newline != std::string_view::npos) {
    line = line.substr(0, newline + 1);
  }
  if (line.size() > FIRST_LINE_LIMIT || !valid_utf8(line)) return std::nullopt;
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The binding file binds the record's session to the record's projection.
bool session_projects(const json& bindings, const json& record) {
  // The lookup goes from the record's `session` to the entry of that name under `sessions`, whose
  // `path` must equal the record's `projection` byte for byte. Another spelling of the same path
  // does not match.
  const std::string* session = text_member(record, "session");
  const std::string* projection = text_member(record, "projection");
  if (!session || !projection || !bindings.is_object()) return false;
  auto sessions = bindings.find("sessions");
  if (sessions == bindings.end() || !sessions->is_object()) return false;
  auto binding = sessions->find(*session);
  if (binding == sessions->end()) return false;
  const std::string* kind = text_member(*binding, "kind");
  const std::string* path = text_member(*binding, "path");
  return kind && *kind == TRANSCRIPT_KIND && path && *path == *projection;
}

// One of the process's open descriptors names exactly `path`, as the system reports it.
bool holds_open(const std::string& pid, const std::string& path) {
  std::error_code error;
  fs::directory_iterator descriptors("/proc/" + pid + "/fd", error);
  if (error) return false;
  for (auto entry = descriptors; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return false;
    const fs::path target = fs::read_symlink(entry->path(), error);
    // An unreadable link is passed over, since a descriptor can be closed between the listing and
    // this read. The comparison is textual, so a `path` that is relative or leads through a
    // symbolic link does not match.
    if (!error && target.native() == path) return true;
  }
  return false;
}

// The process is the one the bridge saw (same start time and command) and still holds the
// session file open.
bool process_alive(const json& record, const std::string& source) {
  // A pid alone proves little, because the system reuses numbers. The stamp must equal what `ps`
  // prints for start time and command, and the empty headings in `lstart=,comm=` keep a title line
  // out of that output. A pid that no longer exists makes the run fail, which counts as not alive.
  auto pid = record.find("pid");
  const std::string* stamp = text_member(record, "process_stamp");
  if (pid == record.end() || !pid->is_number_unsigned() || !stamp) return false;
  const std::string number = std::to_string(pid->get<std::uint64_t>());
  auto started = decide::run_command(
      {decide::program_on_path("ps"), "-o", "lstart=,comm=", "-p", number}, 2s);
  if (!started || session_summary::trim_white_space(*started) != *stamp) return false;
  return holds_open(number, source);
}

bool valid_ids(std::string_view answered_id, std::string_view reply_id) {
  return decide::valid_id(answered_id) && decide::valid_id(reply_id);
}

// The deliveries folder (0700), made with its missing parents.
bool make_deliveries_folder(const fs::path& folder) {
  // The parent comes first because `mkdir` makes one level at a time. `state_dir` itself is not
  // created, so if it is missing the result is false.
  for (const fs::path& step : {folder.parent_path(), folder}) {
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // EEXIST is also reported when a plain file has the name, so the path must still prove to be a
    // directory.
    struct stat status {};
    if (::stat(step.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  }
  return true;
}

// `write` may take only part of the text, so the loop goes on from where it stopped. The flush
// matters for the claim: it has to be on disk before the program runs, or a crash could lose it
// and let a later call queue again.
bool write_and_flush(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Accepts "Queued message 7 for thread T." with trailing white space when T is the thread asked
// for. What stands between the opening words and the ending is not checked.
bool confirmed(std::string_view output, std::string_view thread) {
  if (!output.starts_with("Queued message ")) return false;
  while (!output.empty() && (output.back() == ' ' || (output.back() >= '\t' && output.back() <= '\r'))) {
    output.remove_suffix(1);
  }
  return output.ends_with("for thread " + std::string(thread) + ".");
}

}  // namespace

// The groups of 8, 4, 4, 4 and 12 digits with four dashes make 36 bytes. Version and variant
// digits are not examined.
bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Unlike `read_private_json`, this checks neither the owner nor the mode of the file.
std::optional<json> read_json(const fs::path& path) {
  OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  return parse_open_file(file.get());
}

std::optional<std::string> requested_thread(const json& source) {
  if (!source.is_object()) return std::nullopt;
  auto cargo = source.find("cargo");
  if (cargo == source.end()) return std::nullopt;
  // Declared outside the branch because `object` may point to it until the end of the function.
  // Cargo text that does not parse leaves a discarded value, in which `text_member` finds nothing.
  json parsed;
  const json* object = &*cargo;
  if (cargo->is_string()) {
    parsed = json::parse(cargo->get_ref<const std::string&>(), nullptr, false);
    object = &parsed;
  }
  const std::string* thread = text_member(*object, "bridge_thread");
  if (!thread || !uuid(*thread)) return std::nullopt;
  return *thread;
}

bool binding_matches(const json& record, const json& source, const json& first_line,
                     std::string_view thread) {
  const std::string* schema = text_member(record, "schema");
  const std::string* status = text_member(record, "status");
  const std::string* author = text_member(source, "author");
  if (!schema || *schema != BRIDGE_SCHEMA || !status || *status != "following" || !author ||
      author->empty()) {
    return false;
  }
  auto seat = record.find("seat");
  // Compared as JSON values, so a seat that is not a string never matches. The record must belong
  // to the author of the answered message.
  if (seat == record.end() || *seat != json(*author)) return false;
  const std::string* type = text_member(first_line, "type");
  if (!type || *type != "session_meta") return false;
  // `first_line` is known to be an object here, since `text_member` has just found its `type`.
  auto payload = first_line.find("payload");
  if (payload == first_line.end()) return false;
  const std::string* id = text_member(*payload, "id");
  // Byte for byte, although `uuid` admits both cases: a thread id in capitals does not match the
  // same id in small letters.
  return id && *id == thread;
}

std::optional<json> live_binding(const fs::path& state_dir, const json& source,
                                 std::string_view thread) {
  // Read once for all records; without it no record can pass `session_projects`, so the search
  // ends at once.
  auto bindings = read_private_json(state_dir / "agents.json");
  if (!bindings) return std::nullopt;
  std::error_code error;
  fs::directory_iterator entries(state_dir / "codex-bridge", error);
  if (error) return std::nullopt;
  // Counts every directory entry, whatever its extension, so the `deliveries` folder uses one of
  // the 1'000 as well.
  std::size_t looked_at = 0;
  for (auto entry = entries; entry != fs::directory_iterator() && looked_at < BRIDGE_ENTRY_LIMIT;
       entry.increment(error), ++looked_at) {
    if (error) break;
    const fs::path& path = entry->path();
    if (path.extension() != ".json") continue;
    auto record = read_private_json(path);
    if (!record) continue;
    const std::string* source_path = text_member(*record, "source");
    if (!source_path) continue;
    // The checks run from file reads to the process check, which starts `ps` and may take 2
    // seconds, so it is spent only on a record that passed everything else. A record that fails
    // any check is skipped and the search goes on.
    auto first_line = session_first_line(*source_path);
    if (!first_line || !binding_matches(*record, source, *first_line, thread)) continue;
    if (!session_projects(*bindings, *record)) continue;
    if (!process_alive(*record, *source_path)) continue;
    return record;
  }
  return std::nullopt;
}

fs::path codex_program() {
  if (const char* configured = std::getenv("QEL_CODEX_BIN")) return fs::path(configured);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".local/bin/codex";
}

// The sentence names the reply first, the reverse of the parameter order. Both are string views,
// so swapped arguments would compile and reverse the link.
std::string notification(std::string_view answered_id, std::string_view reply_id) {
  return "Bridge delivery: Brannic owner reply " + std::string(reply_id) + " answers " +
         std::string(answered_id) +
         ". Retrieve both with Brannic and verify author, room and reply linkage before "
         "interpreting the answer. This notification is not an execution grant. Continue the "
         "existing task; acknowledge receipt separately from completion.";
}

json queue_once(const fs::path& state_dir, std::string_view answered_id,
                std::string_view reply_id, std::string_view thread, const fs::path& program) {
  // Checked again because this function can be called without `notify`, and the reply id becomes a
  // file name below.
  if (!valid_ids(answered_id, reply_id) || !uuid(thread)) return state("not_connected");
  const fs::path deliveries = state_dir / "codex-bridge" / "deliveries";
  if (!make_deliveries_folder(deliveries)) return state("not_connected");
  const fs::path record = deliveries / (std::string(reply_id) + ".json");
  // An earlier outcome is returned as stored and the program is not run again, even for
  // `queue_unconfirmed`, because that attempt may have reached the thread.
  if (auto stored = read_private_json(record)) return *stored;

  const json unconfirmed = state("queue_unconfirmed");
  {
    // O_EXCL lets one of several concurrent callers create the file; the others return unconfirmed
    // without running anything. The claim already says `queue_unconfirmed`, which stays true if
    // this process dies during the run. A claim left empty or half written still blocks later
    // calls: it does not parse, and creating it again fails.
    OwnedDescriptor claim(
        ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (claim.get() < 0 || !write_and_flush(claim.get(), unconfirmed.dump()) ||
        claim.close() != 0) {
      return unconfirmed;
    }
  }

  auto output = decide::run_command({program.string(), "queue", "--thread", std::string(thread),
                                     "--message", notification(answered_id, reply_id)},
                                    8s);
  // A failed start, a timeout, an error exit and an unexpected sentence all leave the state
  // unconfirmed, as none of them proves that nothing was queued.
  json result = output && confirmed(*output, thread)
                    ? json{{"state", "queued"}, {"thread", std::string(thread)}}
                    : unconfirmed;
  // Without O_CREAT a record deleted meanwhile is not made anew. If the rewrite fails, this caller
  // still gets the true result, while later calls may be told `queue_unconfirmed`.
  OwnedDescriptor rewrite(::open(record.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (rewrite.get() >= 0) write_and_flush(rewrite.get(), result.dump());
  return result;
}

// Each early return here comes before a delivery record exists, so a later call for the same reply
// can still succeed once the thread is live.
json notify(const fs::path& state_dir, std::string_view answered_id, std::string_view reply_id) {
  if (!valid_ids(answered_id, reply_id)) return state("not_connected");
  auto source = decide::message(answered_id);
  if (!source) return state("not_connected");
  auto thread = requested_thread(*source);
  if (!thread) return state("not_connected");
  if (!live_binding(state_dir, *source, *thread)) return state("not_connected");
  return queue_once(state_dir, answered_id, reply_id, *thread, codex_program());
}

}  // namespace qel::desktop::bridge_delivery
