// A session host named by a relative path keeps working although sessions are created from
// the user's home directory, not from where the service was started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

TEST(RelativeProgram, SessionHostByRelativePathCreatesSessionsFromHome) {
  ServiceFiles files;
  PrivateDir home;
  write_script(files.session_binary,
               "#!/bin/sh\n"
               "for word in \"$@\"; do [ \"$word\" = new ] && echo 0123456789abcdef0123456789abcdef; done\n"
               "exit 0\n");
  auto options = files.base_options();
  options[3] = "./" + files.session_binary.filename().string();

  std::filesystem::path started_in = std::filesystem::current_path();
  const char* old_home = ::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  std::filesystem::current_path(files.root.path());
  ::setenv("HOME", home.path().c_str(), 1);
  ServiceProcess service(options);
  std::filesystem::current_path(started_in);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);

  ASSERT_TRUE(service.wait_ready()) << service.err();
  auto reply = exchange(service.port(),
                        request_text(service, "POST", "/api/sessions",
                                     "Content-Length: 0\r\n"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"session":"0123456789abcdef0123456789abcdef"})");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
}  // namespace qel::desktop::testing
