// The reply side of the device exchange: the bounded read and the parser.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "desktop/peers/device_exchange.h"
#include "desktop/storage/system_error.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::devices {
namespace {

// The six characters are listed by hand so that the result does not depend on the C locale, and a
// byte above 0x7F is not passed to a function that needs an unsigned value.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text, so it lives only as long as that text; blank input
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of a multi-byte UTF-8 sequence pass through as they
    // are.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A header value worth passing on: at most 200 bytes of printable ASCII.
std::optional<std::string> kept_value(std::string_view value) {
  if (value.size() > 200) return std::nullopt;
  for (char c : value) {
    // A byte of 0x80 or more is refused whether char is signed or not: it is either negative and
    // below 0x20, or above 0x7E. Tab, CR and LF fall below 0x20 too.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return std::string(value);
}

bool digits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto set = [fd](int option, std::chrono::milliseconds duration) {
    timeval value{};
    // 1500 ms becomes tv_sec 1 and tv_usec 500000; the remainder has to be split off because
    // tv_usec must stay below one million.
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
  };
  // These limits apply to each single read or send, not to the exchange as a whole. If the receive
  // limit cannot be set, the send limit is not tried.
  return set(SO_RCVTIMEO, read) && set(SO_SNDTIMEO, write);
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an EPIPE error; without it,
    // SIGPIPE could end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // The kernel may take only part of the bytes, so the accepted part is dropped and the loop
    // sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// The end of the reply is the peer closing its side, not a Content-Length, so the peer must close
// the connection when it is done. An error, including an expired receive timeout, discards what
// was read so far.
Result<std::string> read_bounded(int fd) {
  std::string reply;
  std::vector<char> buffer(65'536);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (got == 0) return reply;
    // The size is tested before the append, so `reply` never grows past REPLY_LIMIT; a reply of
    // exactly that size is accepted.
    if (reply.size() + static_cast<std::size_t>(got) > REPLY_LIMIT) {
      return fail("remote response too large");
    }
    reply.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<Answer> parse_answer(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail("malformed remote response");
  const std::string_view head = raw.substr(0, head_end);
  // Only the head must be UTF-8; the body is copied byte for byte, since it may hold binary data.
  if (!valid_utf8(head)) return fail("malformed remote response");

  Answer answer;
  answer.body = std::string(raw.substr(head_end + 4));

  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(line_start, line_end - line_start);
    // Steps over the CRLF. For a 21-byte head "HTTP/1.1 200 OK", CRLF, "A: b", the starts are 0
    // and 17; the last line ends at 21, so the next start is 23 and the loop stops.
    line_start = line_end + 2;

    if (first) {
      first = false;
      // The status is the second whitespace-separated token of the status line.
      std::size_t i = 0;
      auto next_token = [&]() {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        return line.substr(start, i - start);
      };
      // Skips the protocol version without checking it.
      next_token();
      const std::string_view token = next_token();
      unsigned value = 0;
      auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
      // The whole token must be a number: "200" passes, "20x" leaves characters over and fails.
      // The upper bound keeps the cast to 16 bits from wrapping, so 70000 is refused.
      if (token.empty() || error != std::errc() || end != token.data() + token.size() ||
          value > 65'535) {
        return fail("malformed remote status");
      }
      answer.status = static_cast<std::uint16_t>(value);
      continue;
    }

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      // Nothing here joins chunks, so a chunked body would reach the caller with its size lines
      // mixed into the data.
      if (lower(value).find("chunked") != std::string::npos) {
        return fail("unsupported remote encoding");
      }
    } else if (name == "content-type") {
      // When a header is repeated the last one decides, and a last value that `kept_value` refuses
      // clears an earlier good one.
      answer.content_type = kept_value(value);
    } else if (name == "content-range") {
      answer.content_range = kept_value(value);
    } else if (name == "accept-ranges") {
      answer.accept_ranges = kept_value(value);
    }
  }
  return answer;
}

Result<std::pair<std::uint16_t, std::string>> parse_response(std::string_view raw) {
  auto answer = parse_answer(raw);
  if (!answer) return answer.error();
  return std::pair{answer->status, std::move(answer->body)};
}

// Takes one range with an explicit start: "bytes=0-499" and "bytes=500-" pass, while "bytes=-500"
// has no start and "bytes=0-1,3-4" has a comma among the digits. Fifteen digits fit easily in 64
// bits.
bool valid_range(std::string_view value) {
  constexpr std::string_view prefix = "bytes=";
  if (value.substr(0, prefix.size()) != prefix) return false;
  value.remove_prefix(prefix.size());
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view end = value.substr(dash + 1);
  return digits(value.substr(0, dash), 15) && (end.empty() || digits(end, 15));
}

}  // namespace qel::desktop::devices
