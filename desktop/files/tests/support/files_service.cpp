/*
 * Runs a real service process for the tests and sends it HTTP requests. Constructing a Service
 * starts the process and waits until it is ready; the outcome is only recorded, so a test checks
 * started() before its first request.
 */
#include "desktop/files/tests/support/files_service.h"

#include <utility>

namespace qel::desktop::files_test {
namespace {

std::vector<std::string> joined(std::vector<std::string> base,
                                const std::vector<std::string>& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

}  // namespace

Service::Service(const std::vector<std::string>& extra_options)
    : Service(std::make_shared<testing::ServiceFiles>(), extra_options) {}

// Members initialise in declaration order. The options come from files_ and not from the
// parameter, which has been moved from by then.
Service::Service(std::shared_ptr<const testing::ServiceFiles> files,
                 const std::vector<std::string>& extra_options)
    : files_(std::move(files)),
      process_(joined(files_->base_options(), extra_options)),
      ready_(process_.wait_ready()) {}

// Both services hold the same files, which therefore live until the last one is gone. The
// constructor is private, so make_unique could not call it.
std::unique_ptr<Service> Service::beside(const Service& other) {
  return std::unique_ptr<Service>(new Service(other.files_, {}));
}

testing::Reply Service::get(const std::string& target, const std::string& extra_headers) {
  return testing::exchange(process_.port(),
                           testing::request_text(process_, "GET", target, extra_headers),
                           std::chrono::seconds(40));
}

testing::Reply Service::post(const std::string& target, const std::string& body,
                             const std::string& content_type) {
  return testing::exchange(process_.port(),
                           testing::request_text(process_, "POST", target,
                                                 "Content-Type: " + content_type + "\r\n", body),
                           std::chrono::seconds(40));
}

}  // namespace qel::desktop::files_test
