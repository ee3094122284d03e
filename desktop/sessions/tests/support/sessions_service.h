#pragma once
// A real service over real keepers for the session tests: the session host is the built
// qel-terminal, and every keeper started under the state directory is ended with the test.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop/tests/support/process_ending.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::sessions_test {

using testing::Reply;

// A reply with its headers by lower-case name (the last of repeated ones).
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class SessionService {
 public:
  explicit SessionService(const std::vector<std::string>& extra_options = {});
  // `prepare` runs on the state directory before the service starts (files it reads at
  // start-up). `launcher`, when not empty, is the command that runs the service program
  // ("ip netns exec NAME").
  SessionService(const std::vector<std::string>& extra_options,
                 const std::function<void(const std::filesystem::path&)>& prepare,
                 const std::vector<std::string>& launcher = {});
  ~SessionService();

  bool ready() const { return ready_; }
  testing::ServiceProcess& process() { return *process_; }
  const std::filesystem::path& state_dir() const { return files_.state_dir; }

  Reply get(const std::string& target);
  Reply post(const std::string& target, const std::string& body,
             const std::string& extra_headers = "Content-Type: application/json\r\n");
  // POST /api/sessions: the new id, or "" when it failed.
  std::string create_session();

  bool started() const { return ready_; }
  std::string host() const { return process_->host(); }
  const std::string& capability() const { return process_->capability(); }
  // Any request with exactly these header lines.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body = "");

 private:
  testing::ServiceFiles files_;
  std::unique_ptr<testing::ServiceProcess> process_;
  bool ready_ = false;
};

using ServiceUnderTest = SessionService;

// A reply's body as JSON (discarded when it is not JSON).
nlohmann::json body_of(const Reply& reply);
// Text as the wire protocol's array of byte values.
nlohmann::json bytes_of(const std::string& text);
// The output bytes of a read_frames reply, decoded from Base64.
std::string output_of(const nlohmann::json& frames_reply);

using testing::stop_keepers;

}  // namespace qel::desktop::sessions_test
