#include "session/recipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

Status write_recipe(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return Error{os_message(errno)};
  QEL_TRY(write_all(file.get(), text));
  if (::close(file.release()) != 0) return Error{os_message(errno)};
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return Error{os_message(errno)};
  return {};
}

}  // namespace qel::session
