// A stand-in for the system's low-memory monitor in the browser window tests: owns
// "org.freedesktop.LowMemoryMonitor" on the bus that DBUS_SYSTEM_BUS_ADDRESS names, prints
// "ready" once it does, and for every line "<level>" on standard input sends the signal
// LowMemoryWarning with that level from /org/freedesktop/LowMemoryMonitor. Ends at end of input.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* NAME = "org.freedesktop.LowMemoryMonitor";
constexpr const char* PATH = "/org/freedesktop/LowMemoryMonitor";

gboolean read_line(GIOChannel* input, GIOCondition, gpointer connection) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    std::exit(0);
  }
  const auto level = static_cast<guchar>(std::atoi(line));
  g_free(line);
  GError* error = nullptr;
  g_dbus_connection_emit_signal(G_DBUS_CONNECTION(connection), nullptr, PATH, NAME, "LowMemoryWarning",
                                g_variant_new("(y)", level), &error);
  g_dbus_connection_flush_sync(G_DBUS_CONNECTION(connection), nullptr, nullptr);
  if (error) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
  std::printf("sent %u\n", level);
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", NAME, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) {  // primary owner
    std::fprintf(stderr, "could not own %s\n", NAME);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), read_line, connection);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
