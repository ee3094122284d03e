#include "brannic_service.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace qel::desktop::testing {

using namespace std::chrono_literals;

BrannicService::BrannicService(bool attach_only)
    : bn(files.root.path()), codex(files.root.path()) {
  ::setenv("QEL_BN_BIN", bn.program().c_str(), 1);
  ::setenv("QEL_OWNER_BN_HOME", bn.home().c_str(), 1);
  ::setenv("QEL_CODEX_BIN", codex.program().c_str(), 1);
  auto options = files.base_options();
  if (attach_only) options.push_back("--attach-only");
  // The shell appends standard error to the file and then execs the command it was given, so the
  // service takes over the shell's process instead of running as its child.
  service = std::make_unique<ServiceProcess>(
      options, std::vector<std::string>{"/bin/sh", "-c",
                                        "exec \"$0\" \"$@\" 2>>'" + err_log().string() + "'"});
  ::unsetenv("QEL_BN_BIN");
  ::unsetenv("QEL_OWNER_BN_HOME");
  ::unsetenv("QEL_CODEX_BIN");
}

BrannicService::~BrannicService() = default;

// Reads the file afresh on each call, so it returns what has been written so far, or an empty
// string when there is no file.
std::string BrannicService::err() const {
  std::ifstream in(err_log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Reply BrannicService::get(const std::string& target) const {
  return exchange(service->port(), request_text(*service, "GET", target), 30s);
}

Reply BrannicService::post(const std::string& target, const std::string& json_body) const {
  return exchange(service->port(),
                  request_text(*service, "POST", target, "Content-Type: application/json\r\n",
                               json_body),
                  30s);
}

}  // namespace qel::desktop::testing
