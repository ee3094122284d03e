// Start-up with a devices.json that cannot be used: the real service ends with the file's
// message, exit status 1, no address line, and no paired device hears a thing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/peers/tests/support/peers.h"
#include "desktop/peers/tests/support/host_read_fakes.h"
#include "desktop/tests/support/service_process.h"

namespace qel::desktop::peers_test {
namespace {

namespace fs = std::filesystem;

// Starts one real service for each unusable devices.json and checks how it ends. Every file but
// the one with 17 entries begins with, or consists of, a valid entry that points at a listening
// FakePeer, so a service that used its entries before checking the whole file would show up there.
// All services are launched in a first loop and awaited in a second, and the listener is looked at
// only after the last one has exited.
TEST(DeviceStartup, AnUnusableDevicesFileEndsStartUpWithItsMessage) {
  host_read_test::FakePeer listener("HTTP/1.1 200 OK\r\n\r\n{}");
  const Paired good{"good", "http://127.0.0.1:" + std::to_string(listener.port()),
                    std::string(64, 'b')};
  // Puts the bad entry behind the good one, so the test also shows that a valid first entry does
  // not save the file.
  auto with = [&](Paired bad) { return devices_file({good, bad}); };
  const std::string capability(64, 'c');
  struct Case {
    std::string name;
    std::string content;
    int mode;
    bool symlink;
    std::string message;
  };
  // The first two cases hold valid content, so the file's mode or the link alone must cause the
  // refusal. In the last case both the second and the third entry are bad, and the message is the
  // second one's.
  const std::vector<Case> cases = {
      {"mode 0640", devices_file({good}), 0640, false,
       "devices.json must be a private file owned by this user"},
      {"link to a private file", devices_file({good}), 0600, true,
       "devices.json must be a private file owned by this user"},
      {"17 entries", devices_file(std::vector<Paired>(17, good)), 0600, false,
       "unsupported devices file"},
      {"bad url", with({"bad", "http://127.0.0.1:9/api", capability}), 0600, false,
       "device url must be http://<ip>:<port>"},
      {"address", with({"far", "http://10.1.2.3:9", capability}), 0600, false,
       "device far is not on loopback or a private overlay address"},
      {"id", with({"local", "http://127.0.0.1:9", capability}), 0600, false,
       "invalid device id or name"},
      {"name", with({"named", "http://127.0.0.1:9", capability, "tab\there"}), 0600, false,
       "invalid device id or name"},
      {"kind", with({"kind", "http://127.0.0.1:9", capability, "Peer", "Phone"}), 0600, false,
       "invalid device kind"},
      {"capability", with({"cap", "http://127.0.0.1:9", "abc"}), 0600, false,
       "invalid device capability"},
      {"first bad entry decides",
       devices_file({good,
                     {"kind", "http://127.0.0.1:9", capability, "Peer", "tablet"},
                     {"far", "http://10.1.2.3:9", capability}}),
       0600, false, "invalid device kind"},
  };
  // All at once: each ends before it listens.
  std::vector<std::unique_ptr<testing::ServiceFiles>> files;
  // Declared after files and so destroyed before it: each process object is gone before the
  // directories it was started with.
  std::vector<std::unique_ptr<testing::ServiceProcess>> services;
  for (const Case& c : cases) {
    files.push_back(std::make_unique<testing::ServiceFiles>());
    const fs::path file = files.back()->state_dir / "devices.json";
    if (c.symlink) {
      // The target lies outside the state directory and has mode 0600, which leaves the link as
      // the only reason to refuse.
      const fs::path target = files.back()->root.path() / "devices-target.json";
      testing::write_file(target, c.content, c.mode);
      fs::create_symlink(target, file);
    } else {
      testing::write_file(file, c.content, c.mode);
    }
    services.push_back(std::make_unique<testing::ServiceProcess>(files.back()->base_options()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(services[i]->wait_exit(), 1);
    // The first line is the message; the file and its fix follow.
    const std::string err = services[i]->err();
    // Keeps the text up to and including the first line break. Without one, npos + 1 wraps to 0
    // and the empty string fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Error: " + cases[i].message + "\n");
    EXPECT_EQ(services[i]->out(), "");
  }
  EXPECT_TRUE(listener.requests().empty());
}

}  // namespace
}  // namespace qel::desktop::peers_test
