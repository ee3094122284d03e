#pragma once
// The desktop service as the application's child: launched with stdout a pipe, stderr the
// null device, stdin, environment and working directory inherited and no other descriptor;
// its stdout read until the address line; its end reported once. It never outlives the
// application: launched from the main thread, it gets SIGTERM when that thread ends.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "app/logic/address_reader.h"

namespace qel::app {

class ServiceProcess {
 public:
  using Found = std::function<void(const WorkspaceAddress&)>;
  using Ended = std::function<void()>;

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
  void read_more();

  Found found_;
  Ended ended_;
  GSubprocess* process_ = nullptr;
  GInputStream* output_ = nullptr;
  AddressReader reader_;
  bool ended_seen_ = false;
};

}  // namespace qel::app
