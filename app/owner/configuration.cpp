/*
 * Locates, checks and loads the owner configuration, and writes the first one. A read runs through
 * path choice, file checks, a bounded read, parsing and the choice of owner home, and the first
 * stage that fails ends it with its error. Setup takes two calls: setup_precheck yields the bn
 * program, which the caller passes to write_setup to create the folder and file. The rules take
 * their inputs from an OwnerEnvironment, so the environment variables are read only in
 * from_process.
 */
#include "app/owner/configuration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/owner/identifiers.h"

namespace qel::app::owner {
namespace {

std::string error_text(int error) { return std::strerror(error); }

bool private_to_us(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Creates each missing folder of `folder` asking for 0700.
Result<void> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    // A folder that already exists answers EEXIST and keeps its mode, so write_setup checks the
    // last one afterwards.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_text(errno));
  }
  return {};
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if anything has this name, a symbolic link included, so nothing is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(TEXT_NOT_CREATED));
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      return fail(error_text(error));
    }
    // write() may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Success is reported only after the contents have been flushed to the device.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error_text(error));
  }
  if (::close(fd) != 0) return fail(error_text(errno));
  return {};
}

}  // namespace

OwnerEnvironment OwnerEnvironment::from_process(std::optional<std::string> info_configuration,
                                                bool preview) {
  OwnerEnvironment environment;
  // An empty HOME counts as unset, and the account's password entry is used instead.
  if (auto home = variable("HOME"); home && !home->empty()) {
    environment.home = *home;
  } else if (const passwd* entry = ::getpwuid(::getuid())) {
    environment.home = entry->pw_dir;
  }
  // A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  if (auto data = variable("XDG_DATA_HOME"); data && std::filesystem::path(*data).is_absolute())
    environment.data_home = *data;
  else
    environment.data_home = environment.home / ".local" / "share";
  environment.info_configuration = std::move(info_configuration);
  environment.preview = preview;
  environment.owner_bn_home_variable = variable("QEL_OWNER_BN_HOME");
  environment.bn_candidates = {environment.home / ".local" / "bin" / "bn", "/usr/local/bin/bn",
                               "/opt/homebrew/bin/bn"};
  return environment;
}

Result<std::filesystem::path> configuration_path(const OwnerEnvironment& environment) {
  // An explicit path wins, even in a preview build. A preview build without one stops here and
  // never falls back to the ordinary user's default file.
  if (environment.info_configuration) return std::filesystem::path(*environment.info_configuration);
  if (environment.preview) return fail(std::string(TEXT_PREVIEW_REQUIRED));
  return environment.default_configuration();
}

namespace {

// The system's description of an error about the configuration names neither the file nor
// what to do: a missing one is said so, with the way to make it.
std::string configuration_error(const std::filesystem::path& path,
                                const OwnerEnvironment& environment, int error) {
  if (error != ENOENT) return path.string() + ": " + error_text(error);
  if (environment.info_configuration)
    return "Owner configuration " + path.string() +
           " does not exist: create it, or name another file in QELBrowserOwnerConfig.";
  return "No owner configuration yet (" + path.string() +
         "): choose \u201cSet up owner connection\u2026\u201d to make it.";
}

}  // namespace

Result<OwnerConfiguration> read_configuration(const std::filesystem::path& path,
                                              const OwnerEnvironment& environment) {
  struct stat status {};
  // lstat looks at a symbolic link itself, which is not a regular file and is therefore refused as
  // not private.
  if (::lstat(path.c_str(), &status) != 0)
    return fail(configuration_error(path, environment, errno));
  if (!private_to_us(status)) return fail(std::string(TEXT_NOT_PRIVATE));
  // The checks are repeated on the opened descriptor, which is what gets read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // With O_NOFOLLOW, ELOOP means a symbolic link took the file's place after the lstat, so it gets
  // the same answer as one found there.
  if (fd < 0) return fail(std::string(errno == ELOOP ? TEXT_NOT_PRIVATE : TEXT_INVALID));
  std::string bytes;
  bool readable = ::fstat(fd, &status) == 0;
  if (readable && !private_to_us(status)) {
    ::close(fd);
    return fail(std::string(TEXT_NOT_PRIVATE));
  }
  if (readable && static_cast<std::size_t>(status.st_size) <= CONFIGURATION_LIMIT) {
    char chunk[16384];
    // The file may grow after fstat, so the bytes read are bounded too. The loop can pass the
    // limit by at most one chunk, 65,536 + 16,384 = 81,920 bytes, and the size test after it
    // refuses that. A file of exactly 65,536 bytes is accepted.
    while (bytes.size() <= CONFIGURATION_LIMIT) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readable = false;
      if (got <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  } else {
    readable = false;
  }
  ::close(fd);
  if (!readable || bytes.size() > CONFIGURATION_LIMIT) return fail(std::string(TEXT_INVALID));
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  if (!object.is_object()) return fail(std::string(TEXT_INVALID));
  if (environment.preview) {
    // A missing entry, another name or a value that is not a string all fail, which keeps a
    // preview build off the ordinary namespace.
    const auto space = object.find("vault_namespace");
    if (space == object.end() || *space != PREVIEW_NAMESPACE)
      return fail(std::string(TEXT_INVALID));
  }
  OwnerConfiguration configuration{path, object, {}};
  // The file's own entry comes first, then the variable, then the default under the home folder.
  // An entry that is not a string is passed over.
  if (const auto home = object.find("owner_bn_home"); home != object.end() && home->is_string())
    configuration.owner_home = home->get<std::string>();
  else if (environment.owner_bn_home_variable)
    configuration.owner_home = *environment.owner_bn_home_variable;
  else
    configuration.owner_home = (environment.home / ".brannic-morlan").string();
  return configuration;
}

Result<OwnerConfiguration> resolve_configuration(const OwnerEnvironment& environment) {
  auto path = configuration_path(environment);
  if (!path) return path.error();
  return read_configuration(*path, environment);
}

Result<std::filesystem::path> setup_precheck(const OwnerEnvironment& environment) {
  // Setup writes only the default path, which neither of these cases reads.
  if (environment.preview || environment.info_configuration) return fail(std::string(TEXT_MANAGED));
  struct stat status {};
  // Anything at the path counts as existing, even a dangling symbolic link, since lstat does not
  // follow it.
  if (::lstat(environment.default_configuration().c_str(), &status) == 0)
    return fail(std::string(TEXT_EXISTS));
  for (const auto& candidate : environment.bn_candidates) {
    // stat follows links, so a linked bn is accepted. The regular file test is needed because a
    // directory can pass X_OK as well.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail(std::string(TEXT_NO_BN));
}

Result<void> write_setup(const OwnerEnvironment& environment, const std::filesystem::path& bn) {
  const auto folder = environment.owner_folder();
  if (auto made = make_folders(folder); !made) return made;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return fail(error_text(errno));
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
    return fail(std::string(TEXT_UNSAFE_FOLDER));
  // One identifier goes into both the journal name and the audience, so the two match within a
  // file and differ between setups.
  const std::string uuid = random_uuid(UuidCase::lower);
  const nlohmann::json document = {
      {"anchor",
       {{"args", nlohmann::json::array({"anchor"})},
        {"journal", "vesk-owner-" + uuid},
        {"program", bn.string()}}},
      {"audience", "vesk:" + uuid},
      {"broker",
       {{"endpoint", "http://127.0.0.1:7434"},
        {"home", (environment.home / ".qel" / "vesk-gated").string()}}},
      {"limits",
       {{"classes", {"read", "act", "navigate"}}, {"max_lifetime_s", 3600}, {"max_uses", 50}}},
      {"owner_bn_home", environment.owner_bn_home_variable.value_or(
                            (environment.home / ".brannic-morlan").string())},
      {"policy_max_age_s", 60},
      {"policy_out", (folder / "policy.json").string()},
      {"preview", false},
      {"renew_every_s", 30},
      {"vault_namespace", "browser-owner"},
      {"version", 1},
  };
  std::string bytes;
  try {
    // Throws if a path put into the document is not valid UTF-8; nothing has been written to the
    // file by then.
    bytes = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  // A file that appeared since setup_precheck makes this fail instead of being replaced.
  return write_new_file(environment.default_configuration(), bytes);
}

}  // namespace qel::app::owner
