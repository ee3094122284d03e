#pragma once
// The real service on a private state directory, for the tests of the file, host-read and
// interface-state routes: requests with the service's own Host and bearer.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::files_test {

class Service {
 public:
  explicit Service(const std::vector<std::string>& extra_options = {});
  // A second service on the same assets and state directory as `other`, as when the
  // application's service and one started from the command line share a state directory.
  static std::unique_ptr<Service> beside(const Service& other);
  bool started() const { return ready_; }
  const std::filesystem::path& state_dir() const { return files_->state_dir; }
  int pid() const { return process_.pid(); }
  testing::ServiceProcess& process() { return process_; }

  // `extra_headers`: "Name: value\r\n" lines.
  testing::Reply get(const std::string& target, const std::string& extra_headers = "");
  testing::Reply post(const std::string& target, const std::string& body,
                      const std::string& content_type = "application/json");

 private:
  Service(std::shared_ptr<const testing::ServiceFiles> files,
          const std::vector<std::string>& extra_options);
  std::shared_ptr<const testing::ServiceFiles> files_;
  testing::ServiceProcess process_;
  bool ready_ = false;
};

}  // namespace qel::desktop::files_test
