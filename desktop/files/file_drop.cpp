#include "desktop/files/file_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "desktop/app.h"
#include "desktop/peers/relay.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/storage/private_file.h"
#include "desktop/text/file_drop_base64.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;

// Opens (creating when missing) the folder `name` inside an open folder, refusing a symbolic
// link or anything but a folder, so nothing written below can land outside the state
// directory.
int open_folder_at(int parent, const char* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// True when `path` is `folder` or lies below it, compared by whole components.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

// The canonical TMPDIR; none when unset, unresolvable, or the shared /tmp.
std::optional<fs::path> own_temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  auto resolved = resolve(value != nullptr && *value != '\0' ? fs::path(value) : "/tmp");
  if (!resolved || *resolved == "/tmp" || *resolved == "/private/tmp") return std::nullopt;
  return resolved;
}

// True for a real folder (not a link) of this user.
bool own_folder(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid();
}

// The desktop application's drops folder, <cache>/qel-terminal/drops, into which it copies files
// dropped from temporary places before it hands their paths to the page. The cache is found as
// the application finds it (XDG_CACHE_HOME when set and not empty, else HOME/.cache) and may
// lie outside HOME. Its two levels must be this user's own folders, so a link put there widens
// nothing.
std::optional<fs::path> application_drops_folder(const char* home) {
  const char* value = std::getenv("XDG_CACHE_HOME");
  auto cache =
      resolve(value != nullptr && *value != '\0' ? fs::path(value) : fs::path(home) / ".cache");
  if (!cache) return std::nullopt;
  const fs::path application = *cache / "qel-terminal", drops = application / "drops";
  if (!own_folder(application) || !own_folder(drops)) return std::nullopt;
  return drops;
}

std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The name a file is stored under: the second, "-" and the cleaned name, or, when a file of
// that name is already there (an upload of the same name within that second, from this or
// another service), the same with a counter before the name: "<seconds>-2-<name>", then 3...
std::string stored_name(std::uint64_t seconds, const std::string& name, unsigned counter) {
  std::string stored = std::to_string(seconds) + "-";
  if (counter > 1) stored += std::to_string(counter) + "-";
  return stored + name;
}

// Writes the bytes under the first free stored name, created exclusively, so that no upload
// ever replaces another; answers the name written. The search ends at the first name the
// folder does not hold.
std::optional<std::string> store_new_file(int folder, std::uint64_t seconds,
                                          const std::string& name, std::string_view bytes) {
  for (unsigned counter = 1;; ++counter) {
    std::string stored = stored_name(seconds, name, counter);
    auto written = write_new_private_at(folder, stored, bytes);
    if (!written) return std::nullopt;
    if (*written == NewFile::written) return stored;
  }
}

HttpResponse json_reply(const nlohmann::json& value) {
  return HttpResponse::json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

HttpResponse session_file_put(App& app, std::string_view id, const FilePut& put) {
  if (!valid_session_id(id)) return HttpResponse::text(400, "Invalid session");
  auto name = safe_file_name(put.name);
  if (!name) return HttpResponse::text(400, "Invalid file name");
  auto bytes = decode_base64(put.data_b64);
  if (!bytes) return HttpResponse::text(400, "Invalid file data");
  if (bytes->size() > FILE_DROP_LIMIT) return HttpResponse::text(413, "File too large");

  auto socket = session_path(app.state_dir, id);
  if (!socket) return failed();
  struct stat status {};
  if (::lstat(socket->c_str(), &status) != 0) return HttpResponse::text(404, "Unknown session");

  // The id passed session_path (32 hex digits) and the name is one clean component; the
  // folders are opened one by one without following links.
  OwnedDescriptor state(::open(app.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state.get() < 0) return failed();
  OwnedDescriptor dropbox(open_folder_at(state.get(), "dropbox"));
  if (dropbox.get() < 0) return failed();
  const std::string session(id);
  OwnedDescriptor folder(open_folder_at(dropbox.get(), session.c_str()));
  if (folder.get() < 0) return failed();

  auto stored = store_new_file(folder.get(), unix_seconds(), *name, *bytes);
  if (!stored) return failed();

  const fs::path path = app.state_dir / "dropbox" / session / *stored;
  return json_reply({{"bytes", bytes->size()}, {"path", path.string()}});
}

HttpResponse file_forward(App& app, const FileForward& forward) {
  if (!valid_session_id(forward.session)) return HttpResponse::text(400, "Invalid session");
  const char* home_value = std::getenv("HOME");
  if (home_value == nullptr) return HttpResponse::text(403, "No home directory");
  auto path = resolve(forward.path);
  if (!path) return HttpResponse::text(404, "File not found");
  auto home = resolve(home_value);
  if (!home) return failed();
  auto temporary = own_temporary_folder();
  auto drops = application_drops_folder(home_value);
  if (!lies_under(*path, *home) && !(temporary && lies_under(*path, *temporary)) &&
      !(drops && lies_under(*path, *drops))) {
    return HttpResponse::text(
        403, "Only files under your home folder or your own temporary folder can be sent");
  }

  // One open of the checked path: the size and the bytes come from the same file, and a link
  // swapped in after the check is refused.
  OwnedDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return failed();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed();
  if (!S_ISREG(status.st_mode)) return HttpResponse::text(400, "Not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > FILE_DROP_LIMIT) {
    return HttpResponse::text(413, "File too large (8 MB max)");
  }
  const std::string last = path->filename().string();
  auto name = valid_utf8(last) ? safe_file_name(last) : std::nullopt;
  if (!name) return HttpResponse::text(400, "Invalid file name");

  auto read = read_descriptor(file.get(), FILE_DROP_LIMIT + 1);
  if (!read) return failed();
  std::string bytes = std::move(*read);
  if (bytes.size() > FILE_DROP_LIMIT) return HttpResponse::text(413, "File too large (8 MB max)");
  file.close();

  FilePut put{*name, encode_base64(bytes)};
  bytes.clear();
  if (forward.device.empty() || forward.device == "local") {
    return session_file_put(app, forward.session, put);
  }
  const nlohmann::json body = {{"data_b64", std::move(put.data_b64)}, {"name", put.name}};
  auto reply = relay(app, forward.device, "POST", "/api/sessions/" + forward.session + "/files",
                     body.dump());
  if (!reply) return reply.error();
  return json_reply(*reply);
}

}  // namespace qel::desktop
