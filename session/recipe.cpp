#include "session/recipe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "protocol/json_writer.h"
#include "session/unix_socket.h"
#include "session/write_all.h"

namespace qel::session {

std::string recipe_json(const std::vector<std::string>& command,
                        const std::optional<std::string>& cwd, const std::string& id,
                        std::uint64_t started_unix) {
  std::string json;
  protocol::json::Writer writer(json);
  writer.raw("{\"command\":[");
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) writer.raw(',');
    writer.string(command[i]);
  }
  writer.raw("],\"cwd\":");
  if (cwd) {
    writer.string(*cwd);
  } else {
    writer.null();
  }
  writer.raw(",\"id\":");
  writer.string(id);
  writer.raw(",\"schema\":");
  writer.string(kRecipeSchema);
  writer.raw(",\"started_unix\":");
  writer.number(started_unix);
  writer.raw('}');
  return json;
}

namespace {

// The desktop service's refresh updates recipes under the same lock, and gives up after the
// same patience: a process stopped while it holds the lock cannot keep `new` waiting for ever.
constexpr auto kLockPatience = std::chrono::seconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(20);

// `<state_dir>/<id>.recipe.lock`: the recipe's name with the extension "lock".
std::string lock_path_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? path.substr(0, dot) : path) + ".lock";
}

Result<Fd> lock_recipe(const std::string& path) {
  Fd lock(::open(lock_path_of(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return Error{os_message(errno)};
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error{os_message(errno)};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("recipe is held by another process");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  return lock;
}

}  // namespace

Status write_recipe(const std::string& path, const std::string& text) {
  auto lock = lock_recipe(path);
  if (!lock) return lock.error();
  // A temporary of its own, named as the service names its temporaries, so that writers of
  // one recipe never write into each other's file.
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary = path.substr(0, name_at) + "." + path.substr(name_at) + ".XXXXXX";
  Fd file(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!file.valid()) return Error{os_message(errno)};
  Status written = write_all(file.get(), text);
  if (written && ::close(file.release()) != 0) written = Error{os_message(errno)};
  if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Error{os_message(errno)};
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace qel::session
