// The session written off the caller's thread: the newest session always reaches the file, a
// flush waits for it, the destructor does not drop the last one, and a refused session is
// reported while the file keeps what it held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app/browser/session_writer.h"

namespace qel::app::browser {
namespace {

namespace fs = std::filesystem;

const std::string ID = "0E5C6B1A-1111-4AAA-8BBB-0123456789AB";

Session one_tab(const std::string& title) {
  Session session;
  session.selected = ID;
  session.tabs = {{ID, "https://example.com/", title, false}};
  return session;
}

class SessionWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-browser-writer-XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ / "data" / "org.qel.test";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string bytes() const {
    std::ifstream in(folder_ / "browser-tabs.json", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_, folder_;
};

TEST_F(SessionWriterTest, TheNewestSessionIsOnDiskAfterAFlushAndAfterTheEnd) {
  std::atomic<int> failures = 0;
  {
    SessionWriter writer(SessionStore(folder_), [&](const SessionStoreError&) { ++failures; });
    for (int i = 0; i < 200; ++i) writer.save(one_tab("T" + std::to_string(i)));
    writer.flush();
    EXPECT_EQ(bytes(), encode_session(one_tab("T199")));
    // Handed over just before the end: the destructor writes it.
    writer.save(one_tab("last"));
  }
  EXPECT_EQ(bytes(), encode_session(one_tab("last")));
  EXPECT_EQ(failures, 0);
}

TEST_F(SessionWriterTest, ARefusedSessionIsReportedAndTheFileKept) {
  std::atomic<int> invalid = 0;
  SessionWriter writer(SessionStore(folder_), [&](const SessionStoreError& error) {
    if (error.code == SessionStoreError::invalid) ++invalid;
  });
  writer.save(one_tab("kept"));
  writer.flush();
  Session broken = one_tab("broken");
  broken.selected = "not a tab";
  writer.save(broken);
  writer.flush();
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(bytes(), encode_session(one_tab("kept")));
}

}  // namespace
}  // namespace qel::app::browser
