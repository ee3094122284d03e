/*
 * Drives the vault service over HTTP as a client would. launcher() gives the words that start it
 * in the test's own folders; vault_post() sends one JSON body to /api/vault, and list() builds on
 * it. document() goes round the service and decrypts the vault file directly. ReadHold stalls a
 * reader of its FIFO by being a writer that sends nothing until release().
 */
#include "desktop/vault/tests/support/vault_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "desktop/vault/tests/support/vault_files.h"

namespace qel::desktop::vault::testing {

using nlohmann::json;

std::vector<std::string> Home::launcher(const std::string& store, const std::string& bus) const {
  std::vector<std::string> words = {"env",
                                    "HOME=" + root.path().string(),
                                    "XDG_DATA_HOME=" + data.string(),
                                    "XDG_CONFIG_HOME=" + config.string(),
                                    "QEL_VAULT_KEY_STORE=" + store,
                                    "QEL_TEST_MARKER=service"};
  // Without a bus the variable is not mentioned, and env passes on whatever value it inherited.
  if (!bus.empty()) words.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  return words;
}

// A vault that does not open gives "", on which parse throws.
json Home::document() const { return json::parse(open_independently(vault_file, key_file)); }

desktop::testing::Reply vault_post(desktop::testing::ServiceProcess& process, const json& body,
                                   std::chrono::milliseconds timeout) {
  return desktop::testing::exchange(
      process.port(),
      desktop::testing::request_text(process, "POST", "/api/vault",
                                     "Content-Type: application/json\r\n", body.dump()),
      timeout);
}

desktop::testing::Reply vault_post(desktop::sessions_test::SessionService& service,
                                   const json& body) {
  return vault_post(service.process(), body);
}

json list(desktop::testing::ServiceProcess& process) {
  desktop::testing::Reply reply = vault_post(process, {{"action", "list"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Parsing without exceptions turns a bad body into a discarded value, so the failed expectation
  // above is what the test reports.
  return json::parse(reply.body, nullptr, false);
}

json list(desktop::sessions_test::SessionService& service) { return list(service.process()); }

// Only builds the request's text; sending it is left to the caller.
std::string run_request(desktop::testing::ServiceProcess& service, const std::string& command,
                        const std::vector<std::string>& args) {
  return desktop::testing::request_text(
      service, "POST", "/api/vault", "Content-Type: application/json\r\n",
      json{{"action", "run"}, {"command", command}, {"args", args}, {"secrets", {"A"}}}.dump());
}

bool ReadHold::wait_held(std::chrono::seconds limit) {
  // An open for writing waits until the FIFO has a reader: the service's read.
  auto opened = std::async(std::launch::async,
                           [fifo = fifo_] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
  // The open itself takes no time limit, so it runs in a thread of its own and the limit applies
  // to the future.
  if (opened.wait_for(limit) == std::future_status::ready) {
    fd_ = opened.get();
    return fd_ >= 0;
  }
  // No read came: a reader of our own lets the open end.
  const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // get() must be able to return: a future from std::async also waits in its destructor, so an
  // open left blocked would hang the test.
  const int writer = opened.get();
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
  return false;
}

void ReadHold::release() {
  // Nothing was written, so closing gives the held read an end of file. Setting fd_ to -1 makes a
  // second release do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qel::desktop::vault::testing
