/*
 * Runs length-prefixed framing over real descriptors: socket pairs and one pipe, with a single
 * case decoded from a string. Raw sends play the peer where a test needs a broken or partial
 * frame, while write_message supplies whole ones. The cases cover the size limit, frame
 * boundaries, streams that end early and deadlines. The global operator new is replaced to record
 * the largest allocation, which HugeLengthCostsNoMemory resets and then reads.
 */
#include "protocol/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "protocol/codec.h"

// The largest single allocation made through operator new since the last reset.
static std::atomic<std::size_t> largest_allocation{0};

// Takes effect for the whole test binary. The loop raises the recorded maximum without a lock:
// when another thread changes it first, the failed exchange reloads seen, so with a size of 300
// and a rival's 500 the loop ends and 500 stays.
void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like exhaustion, so at least one byte is asked
  // for.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qel::protocol {
namespace {

using namespace std::chrono_literals;

// A connected pair of Unix stream sockets, closed at the end of the test.
struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    close_theirs();
    if (ours >= 0) ::close(ours);
  }
  // Lets a test hang up early. Resetting to -1 keeps the destructor from closing the number a
  // second time, when it may already belong to another descriptor.
  void close_theirs() {
    if (theirs >= 0) ::close(theirs);
    theirs = -1;
  }
};

// A stream socket may take part of the bytes, so the rest goes out in further rounds. MSG_NOSIGNAL
// turns a vanished peer into an error instead of a signal that would end the test program.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Builds the four length bytes without the writer under test, high byte first: 300 gives 00 00 01
// 2C.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Bytes waiting unread on a descriptor.
std::size_t pending(int fd) {
  std::string buffer(1 << 20, '\0');
  // MSG_PEEK leaves the bytes in place for a later read, and MSG_DONTWAIT turns an empty socket
  // into an error that counts as 0. The count stops at the buffer's 1 MiB.
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_PEEK);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// An error response whose JSON text is exactly `size` bytes.
Response error_of_json_size(std::size_t size) {
  // The empty message costs 29 bytes of JSON, and an x is written as one unescaped byte. The size
  // must therefore be at least 29, or the subtraction wraps.
  const std::size_t overhead = encode(Response{response::Error{""}}).size();
  return response::Error{std::string(size - overhead, 'x')};
}

TEST(Frame, PayloadOfExactlyTheLimitPassesBothWays) {
  SocketPair pair;
  const Response message = error_of_json_size(FRAME_LIMIT);
  // The reader needs its own thread: a frame of this size does not fit into the socket buffer, so
  // without someone reading the write would not finish.
  std::thread reader_side([&] {
    const auto read = read_message<Response>(pair.theirs);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, message);
  });
  const auto written = write_message(pair.ours, message);
  EXPECT_TRUE(written.ok()) << written.message();
  reader_side.join();
}

TEST(Frame, WriterRefusesOneByteOverTheLimitAndWritesNothing) {
  SocketPair pair;
  const auto written = write_message(pair.ours, error_of_json_size(FRAME_LIMIT + 1));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, IoErrorKind::invalid_input);
  EXPECT_EQ(written.message(), "frame limit exceeded");
  // Not even the prefix may go out, or the peer would wait for a payload that never comes.
  EXPECT_EQ(pending(pair.theirs), 0u);
}

TEST(Frame, ReaderRefusesALengthOverTheLimitWithoutReadingThePayload) {
  for (const std::uint32_t length : {std::uint32_t{FRAME_LIMIT + 1}, std::uint32_t{0xFFFFFFFF}}) {
    SocketPair pair;
    send_all(pair.theirs, prefix(length) + "{}");
    const auto read = read_message<Request>(pair.ours);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(read.message(), "frame limit exceeded");
    EXPECT_EQ(pending(pair.ours), 2u) << "the payload stays unread";
  }
}

TEST(Frame, HugeLengthCostsNoMemory) {
  SocketPair pair;
  send_all(pair.theirs, prefix(0xFFFFFFFF));
  // Reset after the send, whose strings would otherwise count, and read back before the message
  // check. A reader that reserved the announced 4294967295 bytes up front would exceed the bound.
  largest_allocation = 0;
  const auto read = read_message<Response>(pair.ours);
  EXPECT_LT(largest_allocation.load(), 4096u);
  EXPECT_EQ(read.message(), "frame limit exceeded");
}

TEST(Frame, ZeroLengthAndTrailingBytesAreInvalidData) {
  struct Case {
    std::string payload;
    const char* message;  // empty when the payload is accepted
  };
  // The prefix counts the trailing bytes too, so they belong to the payload. A line feed after the
  // object is white space and accepted; an x or a second brace is not.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"type\":\"ack\",\"duplicate\":false}\n", ""},
      {"{\"type\":\"ack\",\"duplicate\":false}x", "trailing characters"},
      {"{\"type\":\"ack\",\"duplicate\":false}}", "trailing characters"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    send_all(pair.theirs, prefix(static_cast<std::uint32_t>(c.payload.size())) + c.payload);
    const auto read = read_message<Response>(pair.ours);
    if (*c.message == '\0') {
      ASSERT_TRUE(read.ok()) << read.message();
      EXPECT_EQ(*read, Response(response::Ack{false}));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(read.message().rfind(c.message, 0), 0u) << read.message();
    }
  }
}

TEST(Frame, BackToBackFramesAreReadByTwoCalls) {
  SocketPair pair;
  const Request first{1, op::Read{5}};
  const Request second{1, op::Stop{}};
  ASSERT_TRUE(write_message(pair.theirs, first).ok());
  ASSERT_TRUE(write_message(pair.theirs, second).ok());
  const auto a = read_message<Request>(pair.ours);
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(*a, first);
  // The two calls share nothing visible here but the descriptor, so a reader that took more than
  // its own frame would cut into the second one.
  EXPECT_EQ(pending(pair.ours), 4 + encode(second).size()) << "the second frame is untouched";
  const auto b = read_message<Request>(pair.ours);
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*b, second);
}

TEST(Frame, PrefixBytesAreBigEndian) {
  // The fixed parts of the JSON take 29 bytes, so 227 letters make 256, or 00 00 01 00. Read in
  // the opposite order, those bytes would mean 65536.
  const std::string payload = R"({"type":"error","message":")" + std::string(256 - 29, 'm') + "\"}";
  ASSERT_EQ(payload.size(), 256u);
  std::size_t consumed = 0;
  const auto read =
      decode_frame<Response>(std::string("\x00\x00\x01\x00", 4) + payload + "rest", &consumed);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(consumed, 260u);
}

TEST(Frame, StreamEndingInsideTheFrameIsUnexpectedEof) {
  for (const std::string& sent : {std::string("\x00\x00", 2), prefix(10) + "{\"ty"}) {
    SocketPair pair;
    send_all(pair.theirs, sent);
    pair.close_theirs();
    const auto read = read_message<Request>(pair.ours);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST(Frame, DeadlineBoundsTheWholeFrameAgainstATricklingPeer) {
  SocketPair pair;
  std::thread trickle([&] {
    // Makes 44 bytes at 20 ms apiece. The gaps are far shorter than 200 ms, so a limit that
    // started afresh with each byte would not fire; the deadline has to hold for the frame as a
    // whole.
    const std::string frame = prefix(40) + std::string(40, ' ');
    for (char byte : frame) {
      if (::send(pair.theirs, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto read = read_message<Request>(pair.ours, start + 200ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, IoErrorKind::timed_out);
  EXPECT_LT(elapsed, 600ms);  // far below the 880 ms the peer would take
  ::shutdown(pair.ours, SHUT_RDWR);
  trickle.join();
}

// A reader or writer that the machine kept from running until after its deadline still takes
// what the peer delivered in time, and still writes where there is room; only waiting for more
// ends at the deadline.
TEST(Frame, PastTheDeadlineWhatIsThereIsStillTaken) {
  const auto passed = std::chrono::steady_clock::now() - 1s;
  SocketPair pair;
  ASSERT_TRUE(write_message(pair.theirs, Response{response::Lease{7}}).ok());
  const auto read = read_message<Response>(pair.ours, passed);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, Response(response::Lease{7}));

  ASSERT_TRUE(write_message(pair.ours, Response{response::Ack{}}, passed).ok());
  EXPECT_EQ(*read_message<Response>(pair.theirs), Response(response::Ack{}));

  const auto nothing = read_message<Response>(pair.ours, passed);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind, IoErrorKind::timed_out);
}

TEST(Frame, DeadlineBoundsAWriteToAPeerThatDoesNotRead) {
  SocketPair pair;
  const auto start = std::chrono::steady_clock::now();
  // The frame is exactly at the limit, so its size is no ground for refusal; with nobody reading,
  // the socket buffer fills and the rest waits until the deadline.
  const auto written = write_message(pair.ours, error_of_json_size(FRAME_LIMIT), start + 200ms);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, IoErrorKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Frame, WritesToAPipeAndToAClosedPeerReportErrors) {
  int fds[2];
  // A pipe is not a socket, and send() on it fails with ENOTSOCK, so the framing functions must
  // also work on descriptors of other kinds.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(write_message(fds[1], Response{response::Lease{3}}).ok());
  const auto read = read_message<Response>(fds[0]);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, Response(response::Lease{3}));
  ::close(fds[0]);
  ::close(fds[1]);

  SocketPair pair;
  pair.close_theirs();
  const auto written = write_message(pair.ours, Response{response::Ack{}});
  ASSERT_FALSE(written.ok());  // EPIPE as an error, not a signal
  EXPECT_EQ(written.error().kind, IoErrorKind::os);
  EXPECT_EQ(written.error().os_error, EPIPE);
}

}  // namespace
}  // namespace qel::protocol
