/*
 * Runs the service program on its own state directory for the life of a SessionService and
 * exchanges HTTP requests with it. Construction has a fixed order: the session host is set, the
 * test's files are put in place, and only then does the process start. get and post let the test
 * support compose the request, while request writes the header lines itself. The free functions
 * turn replies into JSON and terminal text for the tests to compare.
 */
#include "desktop/sessions/tests/support/sessions_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>
#include <nlohmann/json.hpp>

#include "desktop/text/file_drop_base64.h"

namespace qel::desktop::sessions_test {
namespace {

namespace fs = std::filesystem;

const std::string REAL_HOST = std::string(QEL_BIN_DIR) + "/qel-terminal";

}  // namespace

SessionService::SessionService(const std::vector<std::string>& extra_options)
    : SessionService(extra_options, nullptr) {}

SessionService::SessionService(const std::vector<std::string>& extra_options,
                               const std::function<void(const std::filesystem::path&)>& prepare,
                               const std::vector<std::string>& launcher) {
  files_.session_binary = REAL_HOST;
  // The shorter constructor passes nullptr, and calling an empty std::function throws.
  if (prepare) prepare(files_.state_dir);
  auto options = files_.base_options();
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  process_ = std::make_unique<testing::ServiceProcess>(options, launcher);
  // The result is only kept, so a test has to check ready() before it relies on the service.
  ready_ = process_->wait_ready();
}

SessionService::~SessionService() {
  // Members are destroyed after this body, so without the reset the keepers would be stopped while
  // the service's process object still exists.
  process_.reset();
  stop_keepers(files_.state_dir);
}

Reply SessionService::get(const std::string& target) {
  return testing::exchange(process_->port(), testing::request_text(*process_, "GET", target));
}

Reply SessionService::post(const std::string& target, const std::string& body,
                           const std::string& extra_headers) {
  return testing::exchange(process_->port(),
                           testing::request_text(*process_, "POST", target, extra_headers, body),
                           std::chrono::seconds(40));
}

HttpReply SessionService::request(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // These two lines follow the caller's, even for an empty body. Host and authorization are not
  // added, so a test can leave them out or give wrong ones.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  Reply reply = testing::exchange(process_->port(), raw + body, std::chrono::seconds(40));
  HttpReply result{reply.status, {}, reply.body};
  for (const auto& [name, value] : reply.headers) result.headers[name] = value;
  return result;
}

std::string SessionService::create_session() {
  Reply reply = post("/api/sessions", "");
  if (reply.status != 200) return "";
  auto value = nlohmann::json::parse(reply.body, nullptr, false);
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object. A missing
  // "session" is inserted as null by the lookup and so fails the string test.
  if (!value.is_object() || !value["session"].is_string()) return "";
  return value["session"];
}

nlohmann::json body_of(const Reply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

nlohmann::json bytes_of(const std::string& text) {
  nlohmann::json data = nlohmann::json::array();
  // Going through unsigned char keeps bytes above 127 positive: a UTF-8 "é" becomes 195, 169.
  for (unsigned char c : text) data.push_back(c);
  return data;
}

std::string output_of(const nlohmann::json& frames_reply) {
  std::string out;
  // This also covers a body that was not JSON, since contains is false for anything but an object.
  if (!frames_reply.contains("frames")) return out;
  for (const auto& frame : frames_reply["frames"]) {
    // The marker lands in the output, so a comparison shows the damaged frame instead of silently
    // missing it.
    out += decode_base64(frame["data_b64"].get<std::string>()).value_or("<bad base64>");
  }
  return out;
}

}  // namespace qel::desktop::sessions_test
