// File drops and forwards against the real service.
#include "desktop/files/tests/support/files_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/text/file_drop_base64.h"

namespace qel::desktop {
namespace {

namespace fs = std::filesystem;
using files_test::Service;
using nlohmann::json;
using HttpReply = testing::Reply;

constexpr char SESSION[] = "0123456789abcdef0123456789abcdef";
// The body that `failed()` replies carry, here with status 400; the tests compare it word for
// word.
constexpr char GENERIC[] =
    "Operation failed; no automatic retry. Check the session before sending input again.";

// A file that cannot be opened reads as an empty string, so comparing with "" would not prove that
// it exists. The empty upload below is checked by its file size for that reason.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `dump` throws on invalid UTF-8 by default, so even the names meant to be refused must be valid
// UTF-8.
std::string put_body(const std::string& name, const std::string& data_b64) {
  return json{{"name", name}, {"data_b64", data_b64}}.dump();
}

// A home folder of its own, which the services started here inherit.
class WithHome : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(home_); }

  // Members are initialized in order of declaration and the base class before the derived one. The
  // folder therefore exists before HOME is set, and HOME is set before a derived fixture's service
  // starts and inherits it. mkdtemp replaces the X's in place, which is why the pattern is a
  // modifiable string.
  fs::path home_ = [] {
    std::string pattern = (fs::temp_directory_path() / "qel-home-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  // The shared /tmp never counts as our own.
  bool environment_ = ::setenv("HOME", home_.c_str(), 1) == 0 && ::setenv("TMPDIR", "/tmp", 1) == 0;
};

class FileDrops : public WithHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    // Only the socket file counts; no keeper is asked.
    std::ofstream(service_.state_dir() / (std::string(SESSION) + ".sock"));
  }

  HttpReply upload(const std::string& id, const std::string& body) {
    return service_.post("/api/sessions/" + id + "/files", body);
  }

  // Built after the base class has set HOME and TMPDIR, so the service sees both.
  Service service_;
};

TEST_F(FileDrops, UploadLandsPrivateUnderTheCleanedName) {
  HttpReply reply = upload(SESSION, put_body("../../etc/passwd", encode_base64("secret\n")));
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = json::parse(reply.body);
  EXPECT_EQ(answer["bytes"], 7);
  const fs::path stored = answer["path"].get<std::string>();
  const fs::path folder = service_.state_dir() / "dropbox" / SESSION;
  EXPECT_EQ(stored.parent_path(), folder);
  const std::string name = stored.filename().string();
  EXPECT_TRUE(name.ends_with("-passwd")) << name;
  // In a name such as `1700000000-passwd` the first character that is no digit must be the "-"
  // that begins the 7 characters of `-passwd`. That rules out a counter as well as any remains of
  // the path that was sent.
  EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 7);
  EXPECT_EQ(content(stored), "secret\n");
  struct stat status {};
  ASSERT_EQ(::stat(stored.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits along with set-user-id,
  // set-group-id and sticky.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Position 1 is right after the opening brace.
  EXPECT_EQ(reply.body.find("\"bytes\""), 1u);  // keys in ascending order

  // A backslash separates components too, and the space and the brackets are dropped, so `a
  // b(1).txt` is stored as `ab1.txt`. Empty data is valid and gives a file of zero bytes.
  HttpReply windows = upload(SESSION, put_body("C:\\Users\\me\\a b(1).txt", ""));
  ASSERT_EQ(windows.status, 200);
  const fs::path empty = json::parse(windows.body)["path"].get<std::string>();
  EXPECT_TRUE(empty.filename().string().ends_with("-ab1.txt"));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // Nothing but the drop folder was written.
  for (const auto& entry : fs::recursive_directory_iterator(service_.state_dir())) {
    // The socket file made in SetUp and restore.json lie outside the drop folder by design; any
    // other regular file must be in it.
    if (entry.is_regular_file() && entry.path().extension() != ".sock" &&
        entry.path().filename() != "restore.json") {
      EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
    }
  }
}

// The second in a stored name: the digits before its first "-".
std::string second_of(const fs::path& stored) {
  // Works with and without a counter: `1700000000-2-report.txt` and `1700000000-report.txt` both
  // give `1700000000`.
  const std::string name = stored.filename().string();
  return name.substr(0, name.find('-'));
}

// Uploads of one name never replace each other, whether they come one after another within a
// second or at once through two services on one state folder: each reply names a file of its
// own that holds its own bytes, and the first of a second keeps the plain stored name.
TEST_F(FileDrops, UploadsOfOneNameKeepEveryFile) {
  std::map<fs::path, std::string> written;  // each reply's path and the bytes it was sent
  // Checks one reply and records it, answering an empty path when the upload failed. It uses
  // EXPECT because a fatal ASSERT cannot be used in a function that returns a value. `emplace`
  // reports false when an earlier reply already named the same path.
  auto keep = [&](const HttpReply& reply, const std::string& bytes) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return fs::path();
    const fs::path path = json::parse(reply.body)["path"].get<std::string>();
    EXPECT_TRUE(written.emplace(path, bytes).second) << "two replies name " << path;
    return path;
  };
  const auto report = [](const std::string& bytes) {
    return put_body("some/folder/report.txt", encode_base64(bytes));
  };

  const fs::path first = keep(upload(SESSION, report("upload 0")), "upload 0");
  // The folder was empty, so the first upload must get the name without a counter.
  EXPECT_EQ(first.filename(), second_of(first) + "-report.txt");
  std::set<std::string> seconds = {second_of(first)};
  for (int n = 1;; ++n) {  // until two of them fall within one second
    const std::string bytes = "upload " + std::to_string(n);
    const fs::path path = keep(upload(SESSION, report(bytes)), bytes);
    // A failed upload ends the test here, so its empty path is not taken for a second.
    ASSERT_FALSE(path.empty());
    // `insert` reports false for a second already seen. With uploads in seconds 100, 101 and 101
    // the loop ends at the third, whose name had to take a counter.
    if (!seconds.insert(second_of(path)).second) break;
  }

  // The two services are separate processes, so only the exclusive creation in the file system can
  // keep their names apart; a lock inside one of them would not.
  auto beside = Service::beside(service_);
  ASSERT_TRUE(beside->started());
  constexpr int AT_ONCE = 8;
  std::vector<HttpReply> replies(AT_ONCE);
  {
    // Each thread prepares its body first and then waits until all eight have arrived, so that the
    // posts start as close together as possible.
    std::latch ready(AT_ONCE);
    // Declared after the latch, so the threads are joined before the latch is destroyed. The end
    // of this block is the point where all replies are complete.
    std::vector<std::jthread> uploads;
    for (int n = 0; n < AT_ONCE; ++n) {
      uploads.emplace_back([&, n] {
        // Even numbers go to the first service and odd ones to the second, four uploads each.
        Service& service = n % 2 == 0 ? service_ : *beside;
        const std::string body = report("at once " + std::to_string(n));
        ready.arrive_and_wait();
        // The vector already has its full size and each thread writes its own element, so no lock
        // is needed.
        replies[n] = service.post("/api/sessions/" + std::string(SESSION) + "/files", body);
      });
    }
  }
  // Runs on the test's thread after the join, because `written` has no lock of its own.
  for (int n = 0; n < AT_ONCE; ++n) keep(replies[n], "at once " + std::to_string(n));

  for (const auto& [path, bytes] : written) {
    EXPECT_TRUE(path.filename().string().ends_with("-report.txt")) << path;
    EXPECT_EQ(content(path), bytes) << path;
  }
  const fs::path folder = service_.state_dir() / "dropbox" / SESSION;
  // Equal counts show that the folder holds no file beyond those the replies named, such as a
  // leftover of a lost race for a name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(written.size()));
}

TEST_F(FileDrops, RefusedUploads) {
  const std::string good = encode_base64("hi");
  // An empty `text` means that only the status is compared, as for the two 422 cases.
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string text;
  };
  // The name `dir/` has an empty last component, and the Japanese name keeps only `.txt`, which
  // starts with a dot like `.bashrc`. "hi" encodes to `aGk=`: the first bad data lacks the
  // padding, the second holds a line break. The id `abc` passes the first check but is not 32 hex
  // digits, so session_path refuses it with the generic text, while 32 times `f` is well formed
  // and merely has no socket file. The last body repeats a key.
  const Case cases[] = {
      {SESSION, put_body(".bashrc", good), 400, "Invalid file name"},
      {SESSION, put_body("..", good), 400, "Invalid file name"},
      {SESSION, put_body("dir/", good), 400, "Invalid file name"},
      {SESSION, put_body("", good), 400, "Invalid file name"},
      {SESSION, put_body("\xe6\x97\xa5\xe6\x9c\xac.txt", good), 400, "Invalid file name"},
      {SESSION, put_body("a.txt", "aGk"), 400, "Invalid file data"},
      {SESSION, put_body("a.txt", "aG\nk="), 400, "Invalid file data"},
      {SESSION, put_body("a.txt", "aGl="), 400, "Invalid file data"},  // leftover bits
      {"abc_def", put_body("a.txt", good), 400, "Invalid session"},
      {"..%2F..%2Fetc", put_body("a.txt", good), 400, "Invalid session"},
      {"abc", put_body("a.txt", good), 400, GENERIC},
      {std::string(32, 'f'), put_body("a.txt", good), 404, "Unknown session"},
      {SESSION, R"({"name":"a.txt"})", 422, ""},
      {SESSION, R"({"name":"a","name":"b","data_b64":""})", 422, ""},
  };
  for (const Case& c : cases) {
    HttpReply reply = upload(c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.id << " " << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.body;
    }
  }
  EXPECT_FALSE(fs::exists(service_.state_dir() / "dropbox" / SESSION / "a.txt"));
}

TEST_F(FileDrops, SizeLimitIsEightMebibytes) {
  HttpReply exact =
      upload(SESSION, put_body("big.bin", encode_base64(std::string(8'388'608, 'a'))));
  EXPECT_EQ(exact.status, 200) << exact.body;
  // 8,388,608 and 8,388,609 bytes both take 2,796,203 groups of four, so 11,184,812 characters.
  // Both bodies pass the route's limit, and only the decoded size tells them apart.
  HttpReply over = upload(SESSION, put_body("big.bin", encode_base64(std::string(8'388'609, 'a'))));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "File too large");
}

TEST_F(FileDrops, SymlinkedDropFoldersAreNotFollowed) {
  const fs::path outside = home_ / "outside";
  fs::create_directory(outside);
  // The link stands where the service would create the folder. mkdirat reports EEXIST, which is
  // tolerated, and the open without following links then fails.
  fs::create_directory_symlink(outside, service_.state_dir() / "dropbox");
  HttpReply through_dropbox = upload(SESSION, put_body("x.txt", encode_base64("x")));
  EXPECT_EQ(through_dropbox.status, 400);
  EXPECT_EQ(through_dropbox.body, GENERIC);

  fs::remove(service_.state_dir() / "dropbox");
  // The first level is now a real folder, so the request gets as far as the link at the session
  // level.
  fs::create_directory(service_.state_dir() / "dropbox");
  fs::create_directory_symlink(outside, service_.state_dir() / "dropbox" / SESSION);
  HttpReply through_session = upload(SESSION, put_body("x.txt", encode_base64("x")));
  EXPECT_EQ(through_session.status, 400);
  // Both links led to this one folder, so the check covers both uploads.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FileDrops, ForwardDeliversFilesUnderHomeOnly) {
  std::ofstream(home_ / "notes.txt") << "from home";
  // The path is resolved before it is checked and named, so the stored name comes from
  // `notes.txt`, not from `alias`.
  fs::create_symlink(home_ / "notes.txt", home_ / "alias");
  fs::create_directory(home_ / "folder");
  std::ofstream(home_ / ".env") << "KEY=1";
  std::ofstream(home_ / "r\xc3\xa9sum\xc3\xa9.pdf") << "cv";
  // This link lies under the home folder, but its target does not. It is refused because the
  // resolved path is compared.
  fs::create_symlink("/etc/hostname", home_ / "escape");
  {
    // The block closes the stream, so the whole file is on disk before it is forwarded. It is one
    // byte over the limit.
    std::ofstream big(home_ / "big.bin", std::ios::binary);
    big << std::string(8'388'609, 'b');
  }

  auto forward = [&](const fs::path& path, const std::string& device, const std::string& session) {
    return service_.post(
        "/api/files/forward",
        json{{"path", path.string()}, {"device", device}, {"session", session}}.dump());
  };

  for (std::string device : {"local", ""}) {
    HttpReply reply = forward(home_ / "alias", device, SESSION);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const fs::path stored = json::parse(reply.body)["path"].get<std::string>();
    EXPECT_TRUE(stored.filename().string().ends_with("-notes.txt")) << stored;  // the target's name
    EXPECT_EQ(content(stored), "from home");
  }
  // Each accented letter is two bytes outside ASCII, and both are dropped, which leaves
  // `rsum.pdf`.
  HttpReply accented = forward(home_ / "r\xc3\xa9sum\xc3\xa9.pdf", "local", SESSION);
  ASSERT_EQ(accented.status, 200);
  EXPECT_TRUE(json::parse(accented.body)["path"].get<std::string>().ends_with("-rsum.pdf"));

  struct Case {
    fs::path path;
    std::string device;
    std::string session;
    int status;
    std::string text;
  };
  // The path ending in `-other/x` does not exist, so it fails to resolve and gets 404 before any
  // folder is compared. The malformed session id is refused before the file is looked at, whereas
  // the unknown session and the unknown device come up only after the file has been read.
  const Case cases[] = {
      {home_ / "escape", "local", SESSION, 403,
       "Only files under your home folder or your own temporary folder can be sent"},
      {"/etc/hostname", "local", SESSION, 403,
       "Only files under your home folder or your own temporary folder can be sent"},
      {home_.string() + "-other/x", "local", SESSION, 404, "File not found"},
      {home_ / "missing", "local", SESSION, 404, "File not found"},
      {home_ / "folder", "local", SESSION, 400, "Not a regular file"},
      {home_ / ".env", "local", SESSION, 400, "Invalid file name"},
      {home_ / "big.bin", "local", SESSION, 413, "File too large (8 MB max)"},
      {home_ / "notes.txt", "local", "bad_id", 400, "Invalid session"},
      {home_ / "notes.txt", "local", std::string(32, 'e'), 404, "Unknown session"},
      {home_ / "notes.txt", "phone-1", SESSION, 404, "Unknown device"},
  };
  for (const Case& c : cases) {
    HttpReply reply = forward(c.path, c.device, c.session);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.text) << c.path;
  }
}

// The desktop application copies files dropped from temporary places into the drops folder of
// its cache, which may lie outside HOME: files there are sent, nothing else of the cache is, and
// a link put in the folder's place widens nothing.
TEST_F(FileDrops, ForwardAcceptsTheApplicationsDropsFolderAndNothingElseOfTheCache) {
  // TMPDIR is /tmp here, so this cache lies neither under HOME nor in a temporary folder that
  // counts as the user's own. Only the rule for the drops folder can let its files through.
  std::string pattern = (fs::temp_directory_path() / "qel-cache-XXXXXX").string();
  const fs::path cache = ::mkdtemp(pattern.data());
  ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache.c_str(), 1), 0);
  // Started while XDG_CACHE_HOME is set, so this service inherits it; the fixture's own service
  // does not.
  Service service;
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(service.started());
  std::ofstream(service.state_dir() / (std::string(SESSION) + ".sock"));
  const fs::path drops = cache / "qel-terminal" / "drops";
  // The file lies one folder deeper, as any depth below the drops folder is accepted.
  fs::create_directories(drops / "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  std::ofstream(drops / "6F9619FF-8B86-D011-B42D-00C04FC964FF" / "shot.png") << "pixels";
  std::ofstream(cache / "other.txt") << "cache";
  fs::create_directory(cache / "elsewhere");
  std::ofstream(cache / "elsewhere" / "linked.txt") << "linked";
  auto forward = [&](const fs::path& path) {
    return service.post(
        "/api/files/forward",
        json{{"path", path.string()}, {"device", "local"}, {"session", SESSION}}.dump());
  };
  constexpr char OUTSIDE[] =
      "Only files under your home folder or your own temporary folder can be sent";

  HttpReply dropped = forward(drops / "6F9619FF-8B86-D011-B42D-00C04FC964FF" / "shot.png");
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(content(json::parse(dropped.body)["path"].get<std::string>()), "pixels");
  HttpReply other = forward(cache / "other.txt");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, OUTSIDE);

  // The service looks the drops folder up anew for each forward, so it meets the link now in its
  // place. A link is not a real folder, so the drops rule no longer applies, and the file resolves
  // to `elsewhere`, outside the other allowed folders.
  fs::rename(drops, cache / "drops-before");
  fs::create_directory_symlink(cache / "elsewhere", drops);
  HttpReply linked = forward(drops / "linked.txt");
  EXPECT_EQ(linked.status, 403);
  EXPECT_EQ(linked.body, OUTSIDE);
  fs::remove_all(cache);
}

// The service with its drop folders on a file system that fills up: a tmpfs of 256 KiB, mounted
// in a mount namespace of the service's own (root only), so that nothing outside sees it.
class FileDropsOnAFullDisk : public WithHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    // The folder must exist beforehand because the tmpfs is mounted on it.
    fs::create_directory(files_.state_dir / "dropbox");
    std::ofstream(files_.state_dir / (std::string(SESSION) + ".sock"));
    // `sh -c` takes the first word after its script as `$0`, here the folder to mount on, and the
    // service's command follows as `$@`. `exec` puts the service in the shell's place, so the
    // process id is the service's own, which seen_by_service needs. If the mount fails, `&&` keeps
    // the service from starting.
    service_ = std::make_unique<testing::ServiceProcess>(
        files_.base_options(),
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 R"(mount -t tmpfs -o size=256k qel-full "$0" && exec "$@")",
                                 (files_.state_dir / "dropbox").string()});
    ASSERT_TRUE(service_->wait_ready()) << service_->err();
  }

  HttpReply post(const std::string& target, const std::string& body) {
    return testing::exchange(service_->port(),
                             testing::request_text(*service_, "POST", target,
                                                   "Content-Type: application/json\r\n", body));
  }

  // The names in the session's drop folder, as the service sees it.
  std::set<std::string> stored_names() const {
    std::set<std::string> names;
    std::error_code error;
    // Given an error code, the iterator does not throw for a folder that cannot be opened but
    // equals the end, so a missing folder counts as empty.
    for (const auto& entry : fs::directory_iterator(seen_by_service(session_drops()), error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  fs::path session_drops() const { return files_.state_dir / "dropbox" / SESSION; }
  fs::path seen_by_service(const fs::path& path) const {
    // /proc/<pid>/root shows the file tree with that process's own mounts; the plain path would
    // show the folder beneath the tmpfs. relative_path removes the leading "/", since joining an
    // absolute path would discard everything before it.
    return fs::path("/proc") / std::to_string(service_->pid()) / "root" / path.relative_path();
  }

  testing::ServiceFiles files_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

// An upload or a forward whose write fails gets the generic failure and leaves nothing under the
// name it took, so that the space it had filled is free for the next upload.
TEST_F(FileDropsOnAFullDisk, AFailedWriteLeavesNoPartialFile) {
  // Four times the size of the tmpfs, but well below the upload limit, so the failure comes from
  // the write and not from a size check.
  const std::string megabyte(1 << 20, 'b');
  HttpReply upload = post("/api/sessions/" + std::string(SESSION) + "/files",
                          put_body("big.bin", encode_base64(megabyte)));
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, GENERIC);
  EXPECT_EQ(stored_names(), std::set<std::string>{});

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // forward.
  std::ofstream(home_ / "big.bin", std::ios::binary) << megabyte;
  HttpReply forward =
      post("/api/files/forward",
           json{{"path", (home_ / "big.bin").string()}, {"device", "local"}, {"session", SESSION}}
               .dump());
  EXPECT_EQ(forward.status, 400);
  EXPECT_EQ(forward.body, GENERIC);
  EXPECT_EQ(stored_names(), std::set<std::string>{});

  // Fits in the 256 KiB only if the failed writes gave their space back.
  const std::string fits(100'000, 's');
  HttpReply next = post("/api/sessions/" + std::string(SESSION) + "/files",
                        put_body("next.bin", encode_base64(fits)));
  ASSERT_EQ(next.status, 200) << next.body;
  const fs::path stored = json::parse(next.body)["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), session_drops());
  EXPECT_EQ(stored_names(), std::set<std::string>{stored.filename().string()});
  // The reply names the path as the service knows it, so the test has to read the file through the
  // service's view.
  EXPECT_EQ(content(seen_by_service(stored)), fits);
}

}  // namespace
}  // namespace qel::desktop
