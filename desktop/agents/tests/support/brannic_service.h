#pragma once
// The real service with the stand-in `bn` (and `codex`) for the Brannic route tests: the
// environment is set before it starts, and its standard error goes to a file read back later.

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/tests/support/service_process.h"
#include "fake_bn.h"
#include "fake_codex.h"

namespace qel::desktop::testing {

struct BrannicService {
  explicit BrannicService(bool attach_only = false);
  ~BrannicService();
  std::filesystem::path err_log() const { return files.root.path() / "service.err"; }
  std::string err() const;
  Reply get(const std::string& target) const;
  Reply post(const std::string& target, const std::string& json_body) const;

  ServiceFiles files;
  decide::testing::FakeBn bn;
  bridge_delivery::testing::FakeCodex codex;
  std::unique_ptr<ServiceProcess> service;
};

}  // namespace qel::desktop::testing
