/*
 * Keeps the newest JSON line of a monitor program in a value shared with the HTTP handlers. A
 * detached thread spawns the program, reads its output line by line and replaces the value; the
 * route copies it out. Both sides take the value's mutex.
 */
#include "desktop/sessions/resource_feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/process/line_reader.h"
#include "desktop/process/spawn.h"
#include "desktop/text/utf8.h"

namespace qel::desktop {

nlohmann::json starting_resources() { return nlohmann::json{{"state", "starting"}}; }

std::optional<std::filesystem::path> find_resource_monitor(
    const std::optional<std::filesystem::path>& resource_binary) {
  // A given path is returned unchecked; a bad one shows only when the spawn fails.
  if (resource_binary) return resource_binary;
  char buffer[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  std::filesystem::path self(std::string(buffer, static_cast<std::size_t>(length)));
  if (!self.has_parent_path()) return std::nullopt;
  auto sibling = self.parent_path() / "qel-terminal-resources";
  struct stat status {};
  if (::stat(sibling.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return sibling;
}

namespace {

void follow_monitor(const std::filesystem::path& program, std::shared_ptr<ResourceValue> value) {
  auto child = spawn({.argv = {program.string()},
                      .stdin_mode = Stdio::inherit,
                      .stdout_mode = Stdio::pipe,
                      .stderr_mode = Stdio::null});
  if (!child) return;
  LineReader reader(child->stdout_fd);
  std::string line;
  while (reader.next(line)) {
    // Ends the feed for good, leaving the last value in place, whereas a line that is not JSON is
    // merely skipped.
    if (!valid_utf8(line)) break;
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) continue;
    std::lock_guard lock(value->mutex);
    // The old value moves into `parsed`, which outlives the lock, so it is freed after the mutex
    // is released.
    std::swap(value->value, parsed);
  }
  ::close(child->stdout_fd);
  // Waits only after the pipe is closed, so a monitor still writing meets a broken pipe instead of
  // blocking on a full one.
  wait_child(child->pid);
}

}  // namespace

void start_resource_reader(const std::filesystem::path& program,
                           std::shared_ptr<ResourceValue> value) {
  std::thread(follow_monitor, program, std::move(value)).detach();
}

HttpResponse resource_snapshot(App& app) {
  nlohmann::json copy;
  {
    // Held for the copy alone; the reader need not wait for the serialization.
    std::lock_guard lock(app.resources->mutex);
    copy = app.resources->value;
  }
  return HttpResponse::json(copy.dump());
}

void add_resource_routes(std::vector<Route>& routes) {
  routes.push_back(
      {.method = "GET", .pattern = "/api/resources", .handler = [](App& app, const HttpRequest&) {
         return resource_snapshot(app);
       }});
}

}  // namespace qel::desktop
