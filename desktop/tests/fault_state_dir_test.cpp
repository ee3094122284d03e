// The service's state directory under faults after start-up: made unsafe, removed, or on a
// full disk. The service keeps serving, never reports a failed save as saved, and a document
// saved before stays whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "desktop/tests/support/service_process.h"

namespace qel::desktop::testing {
namespace {

// No session with this id is started here; it only names the label that is saved and the file it
// goes to.
const std::string kSessionId = "0123456789abcdef0123456789abcdef";

class StateDirFaults : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& state_dir) {
    auto options = files_.base_options();
    // Replaces the value that follows the option. Stopping one short of the end keeps the write in
    // range if the option came last.
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--state-dir") options[i + 1] = state_dir.string();
    }
    // Port 0 lets the system pick a free port, which is then read back through service_->port().
    options.insert(options.end(), {"--listen", "127.0.0.1:0", "--disable-vault"});
    service_ = std::make_unique<ServiceProcess>(options);
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  // The service ends normally on SIGTERM, with no sanitizer report on its standard error.
  void TearDown() override {
    // A test that skips before start has no service to end.
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait_exit(), 0) << service_->err();
    EXPECT_FALSE(has_sanitizer_report(service_->err())) << service_->err();
  }

  Reply get(const std::string& target) {
    return exchange(service_->port(), request_text(*service_, "GET", target), 10s);
  }
  Reply post(const std::string& target, const std::string& body) {
    return exchange(service_->port(),
                    request_text(*service_, "POST", target,
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n",
                                 body),
                    10s);
  }

  // Every save the service offers, each either saved or refused: never a false "saved".
  void expect_saves_honest(const std::filesystem::path& state_dir, bool may_succeed) {
    struct Save {
      const char* target;
      std::string body;
      const char* file;
    };
    // The list below keeps only a pointer into this string, so it has to live until the loop has
    // finished.
    const std::string label_file = "session-labels/local-" + kSessionId + ".json";
    // The snapshot is padded with 8,000 bytes, more than one page of 4,096, so it cannot slip into
    // a little space left on a full disk.
    std::vector<Save> saves = {
        {"/api/ui-state", R"({"activity_open":true,"activity_width":640})", "ui-state.json"},
        {"/api/session-labels", R"({"device":"local","id":")" + kSessionId + R"(","name":"build"})",
         label_file.c_str()},
        {"/api/view-snapshot",
         R"({"schema":"qel.view-snapshot.v1","pad":")" + std::string(8000, 'p') + R"("})",
         "view-snapshot.json"},
    };
    for (const auto& save : saves) {
      SCOPED_TRACE(save.target);
      Reply reply = post(save.target, save.body);
      ASSERT_NE(reply.status, 0) << "no reply";
      // A reply of 200 has to be backed by a file on disk and by a caller that allows success. Any
      // other reply has to be 400, so a dropped connection or a server error fails too.
      if (reply.status == 200) {
        EXPECT_TRUE(may_succeed) << "a save that cannot have happened was reported: " << reply.body;
        if (save.file) {
          EXPECT_TRUE(std::filesystem::exists(state_dir / save.file)) << reply.body;
        }
      } else {
        EXPECT_EQ(reply.status, 400) << reply.body;
      }
    }
  }

  ServiceFiles files_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(StateDirFaults, AnUnsafeOrRemovedStateDirectoryDoesNotEndTheService) {
  start(files_.state_dir);
  // Shows that saving works before any fault, so later refusals come from the fault and not from
  // the setup.
  ASSERT_EQ(post("/api/ui-state", R"({"activity_open":true})").status, 200);

  // Opened up and handed to another user while the service runs.
  ASSERT_EQ(::chmod(files_.state_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(files_.state_dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(get("/api/sessions").status, 200);
  EXPECT_EQ(get("/api/ui-state").status, 200);
  // Passing true leaves both outcomes open: the service may save or refuse here, but a reported
  // save must have its file.
  expect_saves_honest(files_.state_dir, true);

  // Gone altogether (a label save may make it again), then a symbolic link in its place.
  std::filesystem::remove_all(files_.state_dir);
  Reply listed = get("/api/sessions");
  EXPECT_TRUE(listed.status == 200 || listed.status == 400) << listed.status;
  expect_saves_honest(files_.state_dir, true);
  std::filesystem::remove_all(files_.state_dir);
  std::filesystem::create_directory_symlink("/tmp", files_.state_dir);
  EXPECT_NE(get("/api/sessions").status, 0);
  // Removes only the link; the folder it points to stays as it is.
  std::filesystem::remove(files_.state_dir);

  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not yet waited for would still count, so the request after it shows that the service
  // really answers.
  EXPECT_EQ(::kill(service_->pid(), 0), 0) << "the service died: " << service_->err();
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(StateDirFaults, AFullDiskRefusesSavesAndKeepsWhatWasSaved) {
  PrivateDir mount_point;
  // Mounted before the service starts, so the service has the small disk as its state directory
  // from the beginning. Where mounting is refused the test is skipped, not failed.
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  // Declared after mount_point, so it is destroyed first and the folder is unmounted before it is
  // removed. The service is still running then, as TearDown comes after the test body, and a
  // detaching unmount works even while the mount is in use.
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  start(mount_point.path());
  const std::string saved = R"({"activity_open":true,"activity_width":300})";
  ASSERT_EQ(post("/api/ui-state", saved).status, 200);
  std::string before = read_file(mount_point.path() / "ui-state.json");

  // Fill every page that is left.
  std::string page(4096, 'f');
  // 64k holds sixteen blocks of 4,096 bytes, so the disk is full long before a hundred files. A
  // failed open or a short write shows that it is full and ends the loop.
  for (int i = 0; i < 100; ++i) {
    auto name = mount_point.path() / ("filler-" + std::to_string(i));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ssize_t wrote = ::write(fd, page.data(), page.size());
    ::close(fd);
    if (wrote != static_cast<ssize_t>(page.size())) break;
  }

  // Passing false makes any reported save a failure, since there is no room for one.
  expect_saves_honest(mount_point.path(), false);
  // Compared byte for byte: a save that emptied the file before finding the disk full would be
  // caught here.
  EXPECT_EQ(read_file(mount_point.path() / "ui-state.json"), before)
      << "a failed save damaged the saved document";
  Reply state = get("/api/ui-state");
  EXPECT_EQ(state.status, 200);
  // The service must also still answer with the saved width of 300, not with the 640 from the save
  // it refused.
  EXPECT_NE(state.body.find(R"("activity_width":300)"), std::string::npos) << state.body;
  EXPECT_EQ(::kill(service_->pid(), 0), 0);
}

}  // namespace
}  // namespace qel::desktop::testing
