#pragma once
// The real service with an external-hosts.json of the test's hosts (no SSH aliases).
#include <memory>
#include <string>
#include <vector>

#include "desktop/sessions/tests/support/sessions_service.h"

namespace qel::desktop::external_test {

struct HostEntry {
  std::string id;
  std::string url;
  std::string token;
};

std::string hosts_file(const std::vector<HostEntry>& hosts);

// Started and ready (an expectation fails otherwise).
std::unique_ptr<sessions_test::SessionService> service_with(
    const std::vector<HostEntry>& hosts, const std::vector<std::string>& options = {});

}  // namespace qel::desktop::external_test
