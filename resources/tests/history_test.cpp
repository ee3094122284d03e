// The history database on real SQLite files.
#include "resources/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "resources/tests/support/proc_fixture.h"

namespace qel::resources {
namespace {

using testing::TempDir;

// The figures follow from the arguments, so expected values can be worked out: `sample(100, 2)`
// has 1000 bytes of memory in use and the groups g0 and g1 with footprints 100 and 101. `count`
// equals `measured`, so each group counts as fully measured unless a test changes it.
Snapshot sample(std::uint64_t at, std::size_t groups = 0) {
  Snapshot s;
  s.at = at;
  s.cpu = 12.5;
  s.memory_used = at * 10;
  s.swap_used = 3;
  for (std::size_t i = 0; i < groups; ++i) {
    s.groups.push_back({.id = "g" + std::to_string(i), .count = 2, .cpu = 1.5,
                        .footprint = 100 + i, .measured = 2});
  }
  return s;
}

std::uint64_t count_rows(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  std::uint64_t value = 0;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

TEST(History, LocatesTheDatabase) {
  using Env = std::map<std::string, std::string>;
  // The program's own variable wins over HOME and names the folder itself, with no subfolder
  // added.
  EXPECT_EQ(database_path(Env{{"QEL_RESOURCE_DATA_DIR", "/d"}, {"HOME", "/h"}}),
            "/d/history.sqlite");
  EXPECT_EQ(database_path(Env{{"QEL_RESOURCE_DATA_DIR", ""}}), "history.sqlite");
  // XDG_DATA_HOME also wins over HOME, but it is a shared place, so the program's subfolders are
  // added.
  EXPECT_EQ(database_path(Env{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}),
            "/x/qel-terminal/resources/history.sqlite");
  EXPECT_EQ(database_path(Env{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}),
            "/h/.local/share/qel-terminal/resources/history.sqlite");
  // With no variable set, the path is relative to the working directory.
  EXPECT_EQ(database_path(Env{}), ".local/share/qel-terminal/resources/history.sqlite");
}

TEST(History, CreatesAPrivateWalDatabaseOfVersionOne) {
  TempDir dir;
  auto path = dir.path() / "a/b/history.sqlite";
  // With this mask no new file or folder can give rights to the group or to others. The old mask
  // is put back after the write, since it belongs to the whole process.
  auto old_mask = ::umask(077);
  // SQLite creates a database file but not the folders above it, so this has to come before
  // `open`.
  ASSERT_TRUE(create_parents(path));
  auto history = History::open(path);
  ASSERT_TRUE(history) << history.message();
  ASSERT_TRUE(history->record(sample(1000, 1)));
  ::umask(old_mask);
  // `history` is still open here, and has to be: SQLite deletes the `-wal` and `-shm` files when
  // the last connection closes.
  for (auto [file, mode] : {std::pair{path.parent_path(), 0700}, std::pair{path, 0600},
                            std::pair{std::filesystem::path(path.string() + "-wal"), 0600},
                            std::pair{std::filesystem::path(path.string() + "-shm"), 0600}}) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    // `st_mode` also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(status.st_mode & 0777, static_cast<unsigned>(mode)) << file;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  // WAL mode is stored in the database file, which is why a fresh connection can read it back.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(count_rows(path, "PRAGMA user_version"), 1u);
}

TEST(History, KeepsSamplesAndTheFirstFiftyGroups) {
  TempDir dir;
  auto path = dir.path() / "history.sqlite";
  auto history = History::open(path);
  ASSERT_TRUE(history);
  // Sixty groups run from g0 to g59; g49 is the last one stored and g50 the first one dropped.
  ASSERT_TRUE(history->record(sample(100, 60)));
  auto partial = sample(200, 2);
  partial.groups[1].measured = 1;  // an unmeasured member: no point for this moment
  ASSERT_TRUE(history->record(partial));
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM groups WHERE at=100"), 50u);
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM groups WHERE id='g50'"), 0u);

  auto points = history->points();
  ASSERT_TRUE(points);
  EXPECT_EQ(*points, (std::vector<Point>{{100, 12.5, 1000, 3}, {200, 12.5, 2000, 3}}));
  // A group's point carries the group's CPU and footprint; its swap is 0, although the samples
  // have 3.
  EXPECT_EQ(*history->group_points("g0"),
            (std::vector<Point>{{100, 1.5, 100, 0}, {200, 1.5, 100, 0}}));
  // At 200 only one of g1's two members was measured, so its footprint would be too low to compare
  // with the point at 100.
  EXPECT_EQ(*history->group_points("g1"), (std::vector<Point>{{100, 1.5, 101, 0}}));
  // An id that was never stored gives an empty list and not an error.
  EXPECT_TRUE(history->group_points("never")->empty());

  // The same moment again replaces its sample and its groups' rows; other ids stay.
  auto again = sample(200, 1);
  again.cpu = 99;
  again.groups[0].footprint = 7;
  ASSERT_TRUE(history->record(again));
  EXPECT_EQ(history->points()->back().cpu, 99);
  EXPECT_EQ(history->group_points("g0")->back().memory, 7u);
  // The two rows are the rewritten g0 and the g1 of the first write. So a partly measured group is
  // stored too, and is only left out when its points are read.
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM groups WHERE at=200"), 2u);
}

TEST(History, PrunesByAgeAndCountWithTheirGroupRows) {
  TempDir dir;
  auto path = dir.path() / "history.sqlite";
  auto history = History::open(path);
  ASSERT_TRUE(history);
  // All 1441 moments lie within one day, so only the limit on the count applies: the last write
  // pushes out the sample at 1 and leaves 2 to 1441.
  for (std::uint64_t at = 1; at <= 1441; ++at) {
    // Only the moments 1 and 2 have a group row, so the one row left over must belong to the
    // sample at 2.
    ASSERT_TRUE(history->record(sample(at, at == 1 || at == 2 ? 1 : 0)));
  }
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM samples"), 1440u);
  EXPECT_EQ(count_rows(path, "SELECT min(at) FROM samples"), 2u);
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM groups"), 1u) << "at 1 went with its sample";

  // After a long pause everything older than a day goes before the new sample.
  ASSERT_TRUE(history->record(sample(1441 + 86400)));
  // The new moment is 87841, and 87841 - 86400 = 1441. The sample at 1441 is exactly one day old
  // and goes too, so the limit itself counts as too old.
  EXPECT_EQ(*history->points(), (std::vector<Point>{{1441 + 86400, 12.5, (1441 + 86400) * 10, 3}}));
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM groups"), 0u);
}

TEST(History, AFailedWriteChangesNothing) {
  TempDir dir;
  auto path = dir.path() / "history.sqlite";
  auto history = History::open(path);
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->record(sample(100, 1)));

  auto too_large = sample(200, 2);
  // SQLite integers are signed 64-bit, so this value has no stored form. It sits in the second
  // group, behind a sample and a group that are valid.
  too_large.groups[1].footprint = UINT64_MAX;
  EXPECT_EQ(history->record(too_large).message(), "integer too large to store");
  EXPECT_EQ(history->points()->size(), 1u) << "the sample of the failed write is rolled back";

  sqlite3* other = nullptr;
  sqlite3_open(path.c_str(), &other);
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so the next `record` meets a
  // locked database.
  sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(history->record(sample(300)).message(), "database is locked");
  // The writer waits for the lock before it gives up; 900 ms leaves a little slack below one
  // second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same sample is accepted once the lock is gone, so neither failure leaves the object stuck
  // in an open transaction.
  EXPECT_TRUE(history->record(sample(300)));
  EXPECT_EQ(history->points()->size(), 2u);
}

TEST(History, RefusesWhatIsNotItsDatabase) {
  TempDir dir;
  auto path = dir.path() / "history.sqlite";
  std::string garbage(4096, 'x');
  testing::write_file(path, garbage);
  EXPECT_EQ(History::open(path).message(), "file is not a database");
  // A file that is refused must stay byte for byte as it was, since it may belong to something
  // else.
  EXPECT_EQ(testing::read_file(path), garbage);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

  auto broken = dir.path() / "broken.sqlite";
  // `History` creates the tables first; a second connection then puts in a row with a negative
  // number. `points()` must report it, because a plain conversion to unsigned would turn -1 into a
  // huge figure.
  auto history = History::open(broken);
  ASSERT_TRUE(history);
  sqlite3* db = nullptr;
  sqlite3_open(broken.c_str(), &db);
  sqlite3_exec(db, "INSERT INTO samples VALUES (5, 1.0, -1, 0)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(history->points().message(), "stored value is negative");

  // A plain file stands where a folder is needed, so the parents cannot be made.
  auto blocked = dir.path() / "file";
  testing::write_file(blocked, "");
  EXPECT_FALSE(create_parents(blocked / "sub/history.sqlite"));
}

}  // namespace
}  // namespace qel::resources
