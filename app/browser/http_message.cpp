/*
 * Reads HTTP/1 heads and works out where the body after them ends. `request_body` and
 * `read_response_head` first require the closing blank line, then collect the framing fields
 * through `for_each_field` and pass them to `framed_body`, which differs for the two only in what
 * a missing or open-ended length means. Anything ambiguous yields no result instead of a guess.
 * `ChunkedBody` then follows a chunked body byte by byte, keeping its state between calls so that
 * input may be split anywhere.
 */
#include "app/browser/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace qel::app::browser {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma `find` gives npos, and `substr(0, npos)` then takes the whole rest as the
    // last member.
    if (equal_ignoring_case(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last member of a comma-separated list.
std::string_view last_token(std::string_view list) {
  const auto comma = list.rfind(',');
  return trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

struct Fields {
  std::optional<std::string> content_length;
  bool length_conflict = false;
  std::string transfer_encoding;
  std::string connection;
  bool ok = true;
};

// The header fields after the first line of a complete head.
Fields read_fields(std::string_view head) {
  Fields fields;
  fields.ok = for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (equal_ignoring_case(name, "content-length")) {
      // Repeated lengths are compared as text: "5" twice is accepted, "5" and "05" conflict.
      if (fields.content_length && *fields.content_length != value) fields.length_conflict = true;
      fields.content_length = std::string(value);
    } else if (equal_ignoring_case(name, "transfer-encoding")) {
      // Repeated fields are joined with commas to read as one list, so the last coding is that of
      // the last field.
      if (!fields.transfer_encoding.empty()) fields.transfer_encoding += ',';
      fields.transfer_encoding += value;
    } else if (equal_ignoring_case(name, "connection")) {
      if (!fields.connection.empty()) fields.connection += ',';
      fields.connection += value;
    }
  });
  return fields;
}

std::optional<std::uint64_t> read_length(std::string_view text) {
  // At most 18 digits, so the value stays below 10^18 and cannot overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12a" stops early and "-1" does not parse for an unsigned type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The body as the head's fields frame it; none when they cannot.
std::optional<BodyLength> framed_body(const Fields& fields, bool otherwise_until_close) {
  if (!fields.ok || fields.length_conflict) return std::nullopt;
  // Transfer-Encoding goes before Content-Length, which is then not even parsed. Only a final
  // "chunked" marks its own end: "gzip, chunked" is chunked, while "chunked, gzip" runs until
  // close in a response and is refused in a request.
  if (!fields.transfer_encoding.empty()) {
    if (equal_ignoring_case(last_token(fields.transfer_encoding), "chunked")) return BodyLength{BodyLength::Kind::chunked};
    if (otherwise_until_close) return BodyLength{BodyLength::Kind::until_close};
    return std::nullopt;
  }
  if (fields.content_length) {
    const auto length = read_length(*fields.content_length);
    if (!length) return std::nullopt;
    return BodyLength{*length ? BodyLength::Kind::fixed : BodyLength::Kind::none, *length};
  }
  return BodyLength{otherwise_until_close ? BodyLength::Kind::until_close : BodyLength::Kind::none};
}

bool complete(std::string_view head) {
  return head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n";
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool for_each_field(std::string_view head, const std::function<void(std::string_view, std::string_view)>& field) {
  const auto line_end = head.find("\r\n");
  // Room is needed for the first line's CRLF and the blank line's. "GET / HTTP/1.1\r\n\r\n" has
  // line_end 14 and size 18, which passes with no fields.
  if (line_end == std::string_view::npos || head.size() < line_end + 4) return false;
  // Cuts off the first line and the blank line's CRLF, but leaves the last field its own CRLF, so
  // `remaining` ends up empty after that field.
  std::string_view remaining = head.substr(line_end + 2, head.size() - line_end - 4);
  while (!remaining.empty()) {
    const auto end = remaining.find("\r\n");
    const std::string_view line = remaining.substr(0, end);
    remaining = end == std::string_view::npos ? std::string_view{} : remaining.substr(end + 2);
    const auto colon = line.find(':');
    // A bad line stops the walk after earlier fields have already been handed over, so callers
    // must check the result before they use what they collected.
    if (colon == std::string_view::npos || colon == 0) return false;
    field(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

std::optional<BodyLength> request_body(std::string_view head) {
  if (!complete(head)) return std::nullopt;
  return framed_body(read_fields(head), false);
}

std::optional<ResponseHead> read_response_head(std::string_view head, std::string_view method) {
  if (!complete(head)) return std::nullopt;
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or nothing.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' '))
    return std::nullopt;
  ResponseHead response;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    response.status = response.status * 10 + (c - '0');
  }
  if (response.status < 100) return std::nullopt;
  const Fields fields = read_fields(head);
  if (!fields.ok) return std::nullopt;
  // HTTP/1.0 closes unless "keep-alive" is listed; later minor versions stay open unless "close"
  // is.
  const bool version_1_0 = line[7] == '0';
  response.keep_alive = version_1_0 ? has_token(fields.connection, "keep-alive") : !has_token(fields.connection, "close");
  // These responses carry no body whatever their fields say. Without this early return, a HEAD
  // answer with "Content-Length: 500" would leave the reader waiting for 500 bytes that never
  // come.
  if (response.status < 200 || response.status == 204 || response.status == 304 || method == "HEAD") {
    response.body = {};
    return response;
  }
  const auto body = framed_body(fields, true);
  if (!body) return std::nullopt;
  response.body = *body;
  // The close is what ends such a body, so the connection cannot serve another message.
  if (body->kind == BodyLength::Kind::until_close) response.keep_alive = false;
  return response;
}

// Returns how many bytes it used. After `done`, what lies beyond that count belongs to the next
// message; after `bad`, the offending byte is included in the count.
std::size_t ChunkedBody::take(std::string_view bytes) {
  std::size_t at = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (at < bytes.size() && state_ != State::done && state_ != State::bad) {
    const char c = bytes[at];
    switch (state_) {
      case State::size:
        // Fifteen hex digits are 60 bits, so `left_` cannot overflow; a sixteenth digit, leading
        // zeros included, is bad. "1A" gives 1, then 26.
        if (hex(c) >= 0 && digits_ < 15) {
          left_ = left_ * 16 + static_cast<std::uint64_t>(hex(c));
          ++digits_;
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::size_end;
        } else {
          state_ = State::bad;
        }
        ++at;
        break;
      case State::extension:
        if (c == '\r') state_ = State::size_end;
        else if (c == '\n') state_ = State::bad;
        ++at;
        break;
      case State::size_end:
        state_ = c != '\n' ? State::bad : left_ == 0 ? State::trailer_start : State::data;
        ++at;
        break;
      case State::data: {
        // Takes what is there in one step: with 26 left and 10 bytes at hand it uses 10, keeps 16
        // and stays in this state for the next call.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
        at += count;
        left_ -= count;
        if (left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        state_ = c == '\r' ? State::data_lf : State::bad;
        ++at;
        break;
      case State::data_lf:
        state_ = c == '\n' ? State::size : State::bad;
        // `left_` is already 0, since the data state is left only then; just the digit count needs
        // a reset before the next size line.
        digits_ = 0;
        ++at;
        break;
      case State::trailer_start:
        // An empty line ends the body, and any other is a trailer line, skipped unread.
        // "0\r\n\r\n" passes through size, size_end, trailer_start and end to done in 5 bytes.
        state_ = c == '\r' ? State::end : c == '\n' ? State::bad : State::trailer;
        ++at;
        break;
      case State::trailer:
        if (c == '\r') state_ = State::trailer_end;
        else if (c == '\n') state_ = State::bad;
        ++at;
        break;
      case State::trailer_end:
        state_ = c == '\n' ? State::trailer_start : State::bad;
        ++at;
        break;
      case State::end:
        state_ = c == '\n' ? State::done : State::bad;
        ++at;
        break;
      case State::done:
      case State::bad:
        break;
    }
  }
  return at;
}

}  // namespace qel::app::browser
