// The state directory check, session ids and socket paths, and the client call against
// stand-in keepers.
#include "session/state_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "protocol/frame.h"
#include "session/client.h"
#include "session/tests/support/keeper_harness.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

using testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(SecureDir, CreatesAMissingDirectoryWithMode0700) {
  TempDir temp;
  std::string path = temp.path() + "/state";
  // The second call runs only if the first one failed, because gtest evaluates the streamed
  // message only on failure.
  ASSERT_TRUE(secure_dir(path)) << secure_dir(path).message();
  EXPECT_EQ(mode_of(path), 0700u);
}

TEST(SecureDir, AMissingParentIsACreationErrorAndCreatesNothing) {
  TempDir temp;
  auto result = secure_dir(temp.path() + "/missing/state");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.message().starts_with("create state directory (parent must exist): "))
      << result.message();
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/missing"));
}

// Any bit for group or others is enough for a refusal: 0750 fails by its group bits, 0705 by the
// others' bits. The owner's own write bit is not required, so 0500 passes.
TEST(SecureDir, AcceptsOnlyPrivateRealDirectoriesOwnedByTheUser) {
  TempDir temp;
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (Case c : {Case{0700, true}, Case{0500, true}, Case{0750, false}, Case{0705, false},
                 Case{0755, false}}) {
    // The mode is printed in decimal, so 0700 gives "mode448"; it only has to differ between
    // cases.
    std::string path = temp.path() + "/mode" + std::to_string(c.mode);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so the exact bits are set by chmod, which does
    // not.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto result = secure_dir(path);
    EXPECT_EQ(result.ok(), c.accepted) << std::oct << c.mode;
    if (!c.accepted) {
      EXPECT_EQ(result.message(), kUnsafeStateDir);
    }
    EXPECT_EQ(mode_of(path), c.mode) << "an existing directory is never changed";
  }

  // The target would pass by itself, so the refusal can only come from the path being a link.
  std::string good = temp.path() + "/good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  std::string link = temp.path() + "/link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(secure_dir(link).message(), kUnsafeStateDir);

  std::string file = temp.path() + "/file";
  // The temporary closes at the end of the statement and leaves an empty file behind.
  Fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_EQ(secure_dir(file).message(), kUnsafeStateDir);

  // Giving a directory to another user needs root, so other users skip this case. With mode 0700,
  // the owner is the only thing left to refuse.
  if (::geteuid() == 0) {
    std::string foreign = temp.path() + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(secure_dir(foreign).message(), kUnsafeStateDir);
  }
}

// mkdir does not follow a dangling link but fails because the name exists, so the error is the one
// for creation, not kUnsafeStateDir.
TEST(SecureDir, ADanglingLinkCountsAsNothingAndFailsCreation) {
  TempDir temp;
  std::string link = temp.path() + "/dangling";
  ASSERT_EQ(::symlink((temp.path() + "/nowhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(secure_dir(link).message().starts_with("create state directory"));
}

TEST(SocketPath, ChecksTheIdAndTheLengthOfThePathAsFormed) {
  std::string mixed = "0123456789ABCDEF0123456789abcdef";
  EXPECT_TRUE(valid_id(mixed));
  EXPECT_EQ(*socket_path("/tmp/s", mixed), "/tmp/s/" + mixed + ".sock");
  // One digit short, one too many, a letter beyond f, and the right length without any hex digit.
  for (const std::string& bad :
       std::vector<std::string>{mixed.substr(1), mixed + "0", "0123456789abcdef0123456789abcdeg",
                                std::string(32, ' ')}) {
    EXPECT_FALSE(valid_id(bad)) << bad;
    EXPECT_EQ(socket_path("/tmp", bad).message(), kInvalidSessionId) << bad;
  }
  // The directory has 62 characters; with the slash, 32 for the id and 5 for ".sock" the path has
  // 100, the longest accepted. One more "d" makes 101.
  std::string dir62 = "/" + std::string(61, 'd');
  EXPECT_EQ(socket_path(dir62, mixed)->size(), 100u);
  EXPECT_EQ(socket_path(dir62 + "d", mixed).message(), kSocketPathTooLong);
  EXPECT_EQ(recipe_path("rel", mixed), "rel/" + mixed + ".recipe.json");
}

// A listener on `<dir>/<id>.sock` that does what a test asks with each connection.
class StandIn {
 public:
  // Listening starts in the constructor, so a client can connect before serve_one has accepted
  // anything. The call to listen sets the backlog the test asked for.
  StandIn(const std::string& dir, const std::string& id, int backlog = 16)
      : listener_(std::move(listen_unix(dir + "/" + id + ".sock").value())) {
    ::listen(listener_.get(), backlog);
  }
  // Joins before the members are destroyed, so the thread never uses a closed listener. A test
  // that calls serve_one must also connect, or the thread waits in accept and this join does not
  // return.
  ~StandIn() {
    if (thread_.joinable()) thread_.join();
  }
  template <class Handler>
  void serve_one(Handler handler) {
    // Takes a single connection and closes it when the handler returns; the handler only borrows
    // the descriptor. Call it once per object: assigning over a thread that is still joinable ends
    // the process.
    thread_ = std::thread([this, handler] {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      handler(connection.get());
    });
  }
  int fd() const { return listener_.get(); }

 private:
  Fd listener_;
  std::thread thread_;
};

TEST(Call, ReturnsAnErrorResponseAsASuccessfulCall) {
  TempDir temp;
  std::string id = testing::random_id();
  StandIn keeper(temp.path(), id);
  keeper.serve_one([](int fd) {
    // A failed assertion leaves only this lambda, so the connection closes unanswered and the call
    // in the test fails too.
    auto request = protocol::read_message<protocol::Request>(fd, {});
    ASSERT_TRUE(request);
    (void)protocol::write_message(fd, protocol::Response{protocol::response::Error{"no"}}, {});
  });
  auto answer = call(temp.path(), id, protocol::op::Status{});
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ(std::get<protocol::response::Error>(*answer).message, "no");
}

TEST(Call, FailsWithoutAKeeperOrWhenItNeverAnswers) {
  TempDir temp;
  std::string id = testing::random_id();
  // No socket exists yet for this id; the malformed id below is refused with its own message.
  EXPECT_FALSE(call(temp.path(), id, protocol::op::Status{}));
  EXPECT_EQ(call(temp.path(), "nope", protocol::op::Status{}).message(), kInvalidSessionId);

  StandIn silent(temp.path(), id);
  // Reads until the caller hangs up, so the thread ends, and can be joined, only once the call has
  // given up and closed its side.
  silent.serve_one([](int fd) {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
  });
  EXPECT_FALSE(call(temp.path(), id, protocol::op::Status{}));
}

TEST(Call, AKeeperClosingTheConnectionUnansweredIsAFailedCall) {
  TempDir temp;
  std::string id = testing::random_id();
  StandIn full(temp.path(), id);
  // Returning at once closes the connection without a reply.
  full.serve_one([](int) {});
  EXPECT_FALSE(call(temp.path(), id, protocol::op::Status{}));
}

TEST(Call, AListenerWithAFullBacklogDoesNotHangTheCaller) {
  TempDir temp;
  std::string id = testing::random_id();
  // Nothing ever accepts on this listener, so connections stay queued and a blocking connect would
  // wait for room.
  StandIn wedged(temp.path(), id, 0);
  std::vector<Fd> queued;
  // Fill the backlog without blocking: these connects return at once or fail.
  for (int i = 0; i < 4; ++i) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = temp.path() + "/" + id + ".sock";
    // The zeroed address supplies the terminating null, which this copy leaves out.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Keeps the clients' ends open while the call below is tried.
    queued.push_back(std::move(fd));
  }
  EXPECT_FALSE(call(temp.path(), id, protocol::op::Status{}));
}

}  // namespace
}  // namespace qel::session
