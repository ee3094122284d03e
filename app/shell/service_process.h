#pragma once
// The desktop service as the application's child: launched with stdout and stderr pipes, stdin,
// environment and working directory inherited and no other descriptor; its stdout read until
// the address line; its stderr read as long as it writes (its last bytes kept, never shown
// unless it stops); its end reported once, with what it said of why. It never outlives the
// application: launched from the main thread, it gets SIGTERM when that thread ends.

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/address_reader.h"

namespace qel::app {

class ServiceProcess {
 public:
  using Found = std::function<void(const WorkspaceAddress&)>;
  // With the reason the service gave for stopping, when it gave one ("Error: " and what follows).
  using Ended = std::function<void(const std::optional<std::string>& reason)>;

  ServiceProcess(Found found, Ended ended) : found_(std::move(found)), ended_(std::move(ended)) {}
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // False when the program could not be started.
  bool launch(const std::string& program, const std::vector<std::string>& arguments);
  // SIGTERM when it was launched and still runs; never waits.
  void terminate();
  bool running() const { return process_ != nullptr && !ended_seen_; }

 private:
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_exit(GObject* source, GAsyncResult* result, gpointer self);
  static void on_error_read(GObject* source, GAsyncResult* result, gpointer self);
  void read_more();
  void read_more_errors();
  void report_end();

  Found found_;
  Ended ended_;
  GSubprocess* process_ = nullptr;
  GInputStream* output_ = nullptr;
  GInputStream* errors_ = nullptr;
  std::string last_words_;  // the end of what the service wrote on stderr
  bool errors_closed_ = false;
  guint grace_ = 0;  // after the exit, how long the stderr pipe may stay open (a grandchild's)
  AddressReader reader_;
  bool ended_seen_ = false;
  bool reported_ = false;
};

}  // namespace qel::app
