#include "app/shell/helper_launch_failure.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qel::app {
namespace {

// The starts of WebKit's own fatal messages when a helper process does not come up.
constexpr std::string_view LAUNCH_FAILURES[] = {
    "readPIDFromPeer:", "Unable to spawn a new child process", "Spawned process died immediately",
    "Failed to fully launch dbus-proxy", "Failed to make syncfds for dbus-proxy"};

std::function<void()>& quit_work() {
  static std::function<void()> work;
  return work;
}

void on_fatal_error(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const std::string_view text = message ? message : "";
  const bool launch_failed = std::any_of(std::begin(LAUNCH_FAILURES), std::end(LAUNCH_FAILURES),
                                         [&](std::string_view start) { return text.starts_with(start); });
  if (!launch_failed) {
    g_log_default_handler(domain, level, message, nullptr);
    return;  // GLib aborts, as it always does after a fatal error
  }
  std::fprintf(stderr, "QELTerminal: WebKit could not start its web process; quitting (%s)\n", message);
  std::fflush(stderr);
  if (quit_work()) quit_work()();
  // Not exit(): the main loop is still inside WebKit, and tearing down static objects there
  // would crash on the way out.
  _exit(EXIT_FAILURE);
}

}  // namespace

void on_helper_launch_failure(std::function<void()> work) {
  quit_work() = std::move(work);
  // WebKit logs without a domain of its own.
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_fatal_error, nullptr);
}

}  // namespace qel::app
