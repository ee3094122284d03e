/*
 * Checks how HTTP/1 heads and chunked bodies tell where a message ends, which a connection must
 * know before it can carry the next one. Two tests pass heads to request_body and
 * read_response_head and compare the body's kind, or expect no result where the head must be
 * rejected. The third drives ChunkedBody, which keeps its place between take() calls, over each
 * stream twice. The tests are tables and share no state.
 */
#include "app/browser/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::app::browser {
namespace {

using Kind = BodyLength::Kind;

TEST(AppBrowserHttpMessage, RequestBodies) {
  struct Case {
    // Goes between the request line and the blank line, so each field brings its own line ending.
    const char* fields;
    std::optional<Kind> kind;
    std::uint64_t bytes;
  };
  // Equal repeated lengths are accepted, differing ones rejected. A final "chunked", in any case,
  // wins over Content-Length, while gzip alone is rejected because it leaves the request's end
  // unknown. Length 0 counts as no body. The twenty nines exceed the largest 64-bit value,
  // 18446744073709551615, and must be rejected rather than wrap.
  const Case cases[] = {
      {"", Kind::none, 0},
      {"Content-Length: 5\r\n", Kind::fixed, 5},
      {"content-length:  12 \r\n", Kind::fixed, 12},
      {"Content-Length: 0\r\n", Kind::none, 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", Kind::fixed, 5},
      {"Transfer-Encoding: chunked\r\n", Kind::chunked, 0},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n", Kind::chunked, 0},
      {"Transfer-Encoding: gzip\r\n", std::nullopt, 0},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt, 0},
      {"Content-Length: -1\r\n", std::nullopt, 0},
      {"Content-Length: +5\r\n", std::nullopt, 0},
      {"Content-Length: 5x\r\n", std::nullopt, 0},
      {"Content-Length: 99999999999999999999\r\n", std::nullopt, 0},
      {"no colon\r\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto body = request_body(std::string("POST / HTTP/1.1\r\n") + c.fields + "\r\n");
    ASSERT_EQ(body.has_value(), c.kind.has_value()) << c.fields;
    if (!body) continue;
    EXPECT_EQ(body->kind, *c.kind) << c.fields;
    EXPECT_EQ(body->bytes, c.bytes) << c.fields;
  }
  EXPECT_FALSE(request_body("POST / HTTP/1.1\r\nContent-Length: 5\r\n"));  // incomplete head
}

TEST(AppBrowserHttpMessage, ResponseHeads) {
  struct Case {
    const char* head;
    // The answer's framing depends on the request: after HEAD there is no body even when
    // Content-Length says 10.
    const char* method;
    std::optional<Kind> kind;
    bool keep_alive;
  };
  // A body that runs until the connection closes can never be kept alive. Otherwise HTTP/1.1 keeps
  // the connection unless a Connection token says close, and HTTP/1.0 closes it unless told
  // Keep-Alive. Statuses 1xx, 204 and 304 have no body whatever their fields say.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "GET", Kind::fixed, true},
      {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", Kind::chunked, true},
      {"HTTP/1.1 200 OK\r\n\r\n", "GET", Kind::until_close, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", Kind::until_close, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive, Close\r\n\r\n", "GET", Kind::fixed, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "GET", Kind::fixed, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n", "GET", Kind::fixed, true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", Kind::none, true},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", Kind::none, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", Kind::none, true},
      {"HTTP/1.1 100 Continue\r\n\r\n", "POST", Kind::none, true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "GET", Kind::none, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "GET", std::nullopt, false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "GET", std::nullopt, false},
      {"HTTP/1.1 099 Low\r\n\r\n", "GET", std::nullopt, false},
      {"HTTP/2 200 OK\r\n\r\n", "GET", std::nullopt, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", "GET", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\n", "GET", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto response = read_response_head(c.head, c.method);
    ASSERT_EQ(response.has_value(), c.kind.has_value()) << c.head;
    // Rejected as expected, so there is no result to look into; keep_alive in such rows is not
    // compared.
    if (!response) continue;
    EXPECT_EQ(response->body.kind, *c.kind) << c.head;
    EXPECT_EQ(response->keep_alive, c.keep_alive) << c.head;
  }
}

// The end of a chunked body is found in the same place whether it comes at once or byte by
// byte; what follows it is not taken.
TEST(AppBrowserHttpMessage, ChunkedBodies) {
  struct Case {
    std::string body;
    bool valid;
  };
  // Sizes are hexadecimal: "A" announces the ten bytes 0123456789. Text after ";" is skipped, "00"
  // ends the chunks like "0", and trailer fields run up to the blank line. A bare newline is an
  // error, in trailers too.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true},
      {"A;name=value\r\n0123456789\r\n00\r\n\r\n", true},
      {"3\r\nabc\r\n0\r\nExpires: never\r\nOther: x\r\n\r\n", true},
      {"z\r\n", false},
      {"\r\n", false},
      {"5\r\nhelloX", false},
      {"5\nhello", false},
      {"0\r\nA\nB\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // The request that follows must stay untaken: for the first row take() returns 15, the body's
    // own length.
    const std::string stream = c.body + "GET /next HTTP/1.1\r\n\r\n";
    ChunkedBody whole;
    const std::size_t taken = whole.take(stream);
    EXPECT_EQ(whole.finished(), c.valid) << c.body;
    EXPECT_EQ(whole.failed(), !c.valid) << c.body;
    if (c.valid) {
      EXPECT_EQ(taken, c.body.size()) << c.body;
    }
    ChunkedBody piecewise;
    // Single bytes split size lines and line endings across calls, so the state has to survive
    // between them. The loop advances by what take() returns; taking nothing while neither
    // finished nor failed would make it run forever.
    std::size_t at = 0;
    while (at < stream.size() && !piecewise.finished() && !piecewise.failed()) at += piecewise.take(stream.substr(at, 1));
    EXPECT_EQ(piecewise.finished(), c.valid) << c.body;
    if (c.valid) {
      EXPECT_EQ(at, c.body.size()) << c.body;
    }
  }
}

}  // namespace
}  // namespace qel::app::browser
