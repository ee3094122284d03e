/*
 * Turns a list of test hosts into the JSON text of the hosts file and starts a service whose
 * directory holds that file. An empty list gives "[]", a valid file with no hosts.
 */
#include "desktop/external/tests/support/external_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel::desktop::external_test {

std::string hosts_file(const std::vector<HostEntry>& hosts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& host : hosts) {
    list.push_back({{"id", host.id},
                    {"name", "Host " + host.id},
                    {"url", host.url},
                    {"token", host.token},
                    {"ssh_alias", nullptr},
                    {"remote_port", 7431}});
  }
  return list.dump();
}

std::unique_ptr<sessions_test::SessionService> service_with(
    const std::vector<HostEntry>& hosts, const std::vector<std::string>& options) {
  const std::string text = hosts_file(hosts);
  auto service = std::make_unique<sessions_test::SessionService>(
      options, [&](const std::filesystem::path& dir) {
        testing::write_file(dir / "external-hosts.json", text, 0600);
      });
  // EXPECT, not ASSERT: a service that is not ready fails the test but is still returned.
  EXPECT_TRUE(service->ready());
  return service;
}

}  // namespace qel::desktop::external_test
