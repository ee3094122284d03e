#pragma once
// The vault through a real service: a private HOME for it with the file key store, POSTs to
// /api/vault, and the FIFO that holds a run's read of its program in test builds.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"
#include "desktop/tests/support/service_process.h"
#include "desktop/vault/tests/support/memory_programs.h"

namespace qel::desktop::vault::testing {

// A temporary HOME with the XDG folders and the file key store.
struct Home {
  desktop::testing::PrivateDir root;
  std::filesystem::path data = root.path() / "data", config = root.path() / "config";
  std::filesystem::path vault_file = data / "qel-terminal" / "vault" / "vault.bin";
  std::filesystem::path key_file = config / "qel-terminal" / "vault-key" / "master.key";

  // The words that start the service with this HOME (`env ...`).
  std::vector<std::string> launcher(const std::string& store = "file",
                                    const std::string& bus = "") const;
  nlohmann::json document() const;
};

desktop::testing::Reply vault_post(desktop::testing::ServiceProcess& process,
                                   const nlohmann::json& body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(40));
desktop::testing::Reply vault_post(desktop::sessions_test::SessionService& service,
                                   const nlohmann::json& body);

// The list reply (a failed test and null when it is not 200).
nlohmann::json list(desktop::testing::ServiceProcess& process);
nlohmann::json list(desktop::sessions_test::SessionService& service);

// A run of `command` with the secret "A" and `args`, as request text.
std::string run_request(desktop::testing::ServiceProcess& service, const std::string& command,
                        const std::vector<std::string>& args = {});

// The writing end of the FIFO that holds the service's read of a program (test builds): it opens
// once that read waits on the FIFO, and closing it lets the read go on.
class ReadHold {
 public:
  explicit ReadHold(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
  ~ReadHold() { release(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  // Waits until the service's read has opened the FIFO (false after `limit`).
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(60));
  void release();

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

}  // namespace qel::desktop::vault::testing
