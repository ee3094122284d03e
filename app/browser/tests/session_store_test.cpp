// The session file on a real file system: limits, refusals that leave the file as it was,
// private modes, and no write for an unchanged session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/browser/session_store.h"

namespace qel::app::browser {
namespace {

namespace fs = std::filesystem;

// Each test gets a new folder under /tmp and works on one session file in it. The helpers write
// and read that file directly, so what the store reports is compared with what is on disk. This
// identifier serves as both the tab's id and the session's selection.
const std::string ID = "0E5C6B1A-1111-4AAA-8BBB-0123456789AB";

class SessionStoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence the array instead of a literal. Only
  // root_ exists afterwards; the two levels below it are left for save() or put() to create.
  void SetUp() override {
    char pattern[] = "/tmp/qel-browser-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ / "data" / "org.qel.test";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before a test calls load().
  void put(const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "browser-tabs.json", std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string.
  std::string bytes() const {
    std::ifstream in(folder_ / "browser-tabs.json", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The mask drops the file type but keeps the set-id and sticky bits, so an equal mode also shows
  // that none of those is set.
  static unsigned mode(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
  static Session one_tab(const std::string& title) {
    Session session;
    session.selected = ID;
    session.tabs = {{ID, "https://example.com/", title, false}};
    return session;
  }

  fs::path root_, folder_;
};

TEST_F(SessionStoreTest, SavesPrivatelyAndLoadsBack) {
  SessionStore store(folder_);
  // A missing file is neither a session nor an error: both members are empty.
  auto nothing = store.load();
  EXPECT_FALSE(nothing.value);
  EXPECT_FALSE(nothing.error);

  ::umask(022);
  // save() returns an error or nothing. Under umask 022 default creation would give 0755 and 0644,
  // so the private modes below must come from the store.
  ASSERT_FALSE(store.save(one_tab("A")));
  EXPECT_EQ(mode(root_ / "data"), 0700u);
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(store.file()), 0600u);
  EXPECT_EQ(bytes(), encode_session(one_tab("A")));
  EXPECT_EQ(store.load().value, one_tab("A"));
  // Only the file itself is in the folder: the temporary was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(SessionStoreTest, UnchangedBytesAreNotWrittenAgain) {
  SessionStore store(folder_);
  ASSERT_FALSE(store.save(one_tab("A")));
  ::chmod(store.file().c_str(), 0640);
  // The inode and the odd mode 0640 are the markers: replacing the file by a rename would change
  // the first, and a private new file would reset the second to 0600.
  struct stat before {};
  ::stat(store.file().c_str(), &before);
  ASSERT_FALSE(store.save(one_tab("A")));
  struct stat after {};
  ::stat(store.file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(mode(store.file()), 0640u);
  // A change replaces the file, private again.
  ASSERT_FALSE(store.save(one_tab("B")));
  EXPECT_EQ(mode(store.file()), 0600u);
}

TEST_F(SessionStoreTest, InvalidSessionIsNotWritten) {
  SessionStore store(folder_);
  ASSERT_FALSE(store.save(one_tab("A")));
  // The address on localhost is the only difference from a session that saves.
  Session local = one_tab("A");
  local.tabs[0].url = "http://localhost:8080/";
  const auto error = store.save(local);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, SessionStoreError::invalid);
  EXPECT_EQ(bytes(), encode_session(one_tab("A")));
}

TEST_F(SessionStoreTest, SizeLimit) {
  SessionStore store(folder_);
  std::string document = encode_session(one_tab("A"));
  // Trailing spaces are valid JSON, so padding changes the size alone: 4000000 bytes load, and one
  // more is refused.
  put(document + std::string(4000000 - document.size(), ' '));
  EXPECT_EQ(store.load().value, one_tab("A"));
  put(document + std::string(4000001 - document.size(), ' '));
  const auto refused = store.load();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, SessionStoreError::too_large);
}

TEST_F(SessionStoreTest, UnreadableFilesAreRefusedAndKept) {
  SessionStore store(folder_);
  Session bad_schema = one_tab("A");
  bad_schema.schema = 2;
  // Text that does not parse or lacks members gives "other"; a complete document with an
  // unsupported schema gives "invalid".
  struct Case {
    std::string bytes;
    SessionStoreError::Code code;
  } cases[] = {
      {"{not json", SessionStoreError::other},
      {R"({"schema":1})", SessionStoreError::other},
      {encode_session(bad_schema), SessionStoreError::invalid},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    const auto refused = store.load();
    ASSERT_TRUE(refused.error) << c.bytes;
    EXPECT_EQ(refused.error->code, c.code) << c.bytes;
    EXPECT_EQ(bytes(), c.bytes);
  }
  fs::remove(store.file());
  // Opening a FIFO for reading normally waits for a writer, so a load that treated it as a plain
  // file would hang here.
  ASSERT_EQ(::mkfifo(store.file().c_str(), 0600), 0);
  EXPECT_TRUE(store.load().error);
}

}  // namespace
}  // namespace qel::app::browser
