/*
 * Runs the private-file helpers on real files in a fresh temporary directory, and checks both the
 * result they return and what they leave on disk. A test that touches files owns a TempDir,
 * prepares entries with exact modes through write_file, calls a helper, then compares bytes
 * through content and permission bits through mode_of. The name-cleaning tests work on strings
 * alone. Refusals are set up so that one property, such as a link, a wide mode or a wrong file
 * type, is the reason for them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/storage/private_file.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable string
    // that outlives the call.
    std::string pattern = (fs::temp_directory_path() / "qel-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat looks at the entry itself, so a link would show its own mode and not its target's. The
// mask 07777 keeps the set-id and sticky bits, so an unexpected one breaks the comparison with
// 0600.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // before the mode changes. The mode is set separately because the umask would cut bits from it
  // at creation.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

TEST(SafeFileName, CleansToOneComponent) {
  struct Case {
    std::string name;
    std::optional<std::string> cleaned;
  };
  // Both kinds of slash separate components and the last one counts: the Windows path leaves "a
  // b(1).txt", and dropping the space and brackets gives "ab1.txt". A name with nothing usable
  // left, or with nothing after its last slash, gives nullopt and not an invented name.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\a b(1).txt", "ab1.txt"},
      {"report-v2_final.PDF", "report-v2_final.PDF"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", std::nullopt},  // only ".txt" is left
      {".bashrc", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "rsum.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.name), c.cleaned) << c.name;

  // Over-long names are cut, not refused: 300 characters become the first 120.
  const std::string long_name(300, 'x');
  EXPECT_EQ(safe_file_name(long_name), std::string(120, 'x'));
}

TEST(SafeFileName, CleaningTwiceChangesNothing) {
  // The last name has 204 characters, so it is cut on the first pass, and the cut result must pass
  // the second one unchanged.
  for (const std::string& name : {std::string("a/b\\c d.txt"), std::string("x!y@z#.tar.gz"),
                                  std::string(200, 'q') + ".log"}) {
    auto once = safe_file_name(name);
    ASSERT_TRUE(once);
    EXPECT_EQ(safe_file_name(*once), once);
  }
}

TEST(WritePrivate, CreatesOwnerOnlyAndKeepsAnExistingMode) {
  TempDir dir;
  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(write_private(fresh, "hello"));
  EXPECT_EQ(content(fresh), "hello");
  EXPECT_EQ(mode_of(fresh), 0600u);

  const fs::path existing = dir.path() / "existing";
  // The old content is longer than the new, so a write that did not truncate would leave a visible
  // tail.
  write_file(existing, "a much longer old content", 0640);
  ASSERT_TRUE(write_private(existing, "new"));
  EXPECT_EQ(content(existing), "new");
  EXPECT_EQ(mode_of(existing), 0640u);
}

TEST(WritePrivate, RefusesASymbolicLink) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  write_file(target, "keep", 0600);
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_FALSE(write_private(dir.path() / "link", "overwritten"));
  EXPECT_EQ(content(target), "keep");
}

// A name already taken, by whatever, is left as it is: nothing is written through a link.
TEST(WriteNewPrivate, WritesOnlyUnderAFreeName) {
  TempDir dir;
  write_file(dir.path() / "target", "keep", 0644);
  write_file(dir.path() / "file", "old", 0640);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_directory(dir.path() / "folder");
  OwnedDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The dangling link is the subtle one: a plain create would follow it and make "missing". A
  // taken name is a successful call carrying name_taken, so the result must be true before its
  // value is read.
  for (const char* taken : {"file", "link", "dangling", "folder"}) {
    auto written = write_new_private_at(folder.get(), taken, "new");
    ASSERT_TRUE(written) << taken << ": " << written.message();
    EXPECT_EQ(*written, NewFile::name_taken) << taken;
  }
  EXPECT_EQ(content(dir.path() / "file"), "old");
  EXPECT_EQ(mode_of(dir.path() / "file"), 0640u);
  EXPECT_EQ(content(dir.path() / "target"), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  const mode_t umask_before = ::umask(0777);  // even a umask that takes every bit
  // With this umask the creation mode yields no permission bits, so the 0600 checked below has to
  // be set another way. The umask belongs to the whole process and is put back before any
  // assertion can leave the test.
  auto fresh = write_new_private_at(folder.get(), "fresh", "new");
  ::umask(umask_before);
  ASSERT_TRUE(fresh) << fresh.message();
  EXPECT_EQ(*fresh, NewFile::written);
  EXPECT_EQ(content(dir.path() / "fresh"), "new");
  EXPECT_EQ(mode_of(dir.path() / "fresh"), 0600u);

  // A descriptor that is no folder is an error, not a taken name.
  OwnedDescriptor closed(-1);
  EXPECT_FALSE(write_new_private_at(closed.get(), "elsewhere", "new"));
}

TEST(ReplacePrivate, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "doc.json";
  // Starting from 0644 shows the difference from write_private: a replaced file ends as 0600 and
  // does not keep the old mode.
  write_file(target, "{\"old\":true}", 0644);
  ASSERT_TRUE(replace_private(target, "{}"));
  EXPECT_EQ(content(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  // Exactly one entry may remain; a temporary file left beside the document would make it two.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  EXPECT_FALSE(replace_private(dir.path() / "missing-folder" / "doc.json", "{}"));
}

TEST(ReadPrivateFile, BelievesOnlyAPrivateRegularFileOfOurs) {
  TempDir dir;
  const fs::path good = dir.path() / "good";
  write_file(good, "[\"a\"]", 0600);
  PrivateFileRead read = read_private_file(good);
  EXPECT_EQ(read.outcome, PrivateRead::read);
  EXPECT_EQ(read.bytes, "[\"a\"]");

  EXPECT_EQ(read_private_file(dir.path() / "absent").outcome, PrivateRead::missing);

  const fs::path shared = dir.path() / "shared";
  write_file(shared, "x", 0644);
  EXPECT_EQ(read_private_file(shared).outcome, PrivateRead::not_private);

  const fs::path link = dir.path() / "link";
  fs::create_symlink(good, link);
  EXPECT_EQ(read_private_file(link).outcome, PrivateRead::not_private);

  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder, dir.path());
  // The folder is set to owner-only so that its type, not its mode, is the reason for the refusal.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(read_private_file(folder).outcome, PrivateRead::not_private);

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_private_file(fifo).outcome, PrivateRead::not_private);  // and does not block

  // Only root can give a file away, so this part is skipped for other users.
  if (::geteuid() == 0) {
    const fs::path foreign = dir.path() / "foreign";
    write_file(foreign, "x", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_private_file(foreign).outcome, PrivateRead::not_private);
  }
}

// The bound is inclusive: with a bound of 16, 16 bytes are read and 17 are refused whole, not
// shortened. The 0644 file shows that privacy is not required here.
TEST(ReadBoundedRegularFile, ReadsOnlyARegularFileWithinTheBound) {
  TempDir dir;
  const fs::path at_bound = dir.path() / "at-bound", over = dir.path() / "over";
  write_file(at_bound, std::string(16, 'a'), 0644);
  write_file(over, std::string(17, 'b'), 0600);
  EXPECT_EQ(read_bounded_regular_file(at_bound, 16), std::string(16, 'a'));
  EXPECT_EQ(read_bounded_regular_file(over, 16), std::nullopt);
  EXPECT_EQ(read_bounded_regular_file(over, 17), std::string(17, 'b'));

  // A link is followed to a regular file; to a device it is refused before any read.
  const fs::path to_file = dir.path() / "to-file", to_zero = dir.path() / "to-zero";
  fs::create_symlink(at_bound, to_file);
  fs::create_symlink("/dev/zero", to_zero);
  EXPECT_EQ(read_bounded_regular_file(to_file, 16), std::string(16, 'a'));
  // A bound this large could not stop an endless device in practice, so the refusal has to come
  // from the file type.
  EXPECT_EQ(read_bounded_regular_file(to_zero, SIZE_MAX - 1), std::nullopt);

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_bounded_regular_file(fifo, 16), std::nullopt);  // and does not block
  EXPECT_EQ(read_bounded_regular_file(dir.path(), 16), std::nullopt);
  EXPECT_EQ(read_bounded_regular_file(dir.path() / "absent", 16), std::nullopt);
}

}  // namespace
}  // namespace qel::desktop
