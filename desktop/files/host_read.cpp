/*
 * Passes code, context and voice reads to a daemon's Unix socket on this machine or to a paired
 * device, and turns the answer into the client's response. Both ways begin with host_request,
 * which refuses shared view, checks the query and settles the range, and both end in host_answer.
 * The query travels on exactly as it came, so the checks on its keys and bytes are what keeps the
 * hand-built request well formed.
 */
#include "desktop/files/host_read.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "desktop/app.h"
#include "desktop/peers/device_exchange.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/storage/private_file.h"

namespace qel::desktop {
namespace host_read {
namespace {

constexpr std::size_t QUERY_LIMIT = 2'048;
// Bounds the connect and the sending; the receiving side waits as long as `wait` says for the kind
// of read.
constexpr std::chrono::seconds SOCKET_WRITE_TIMEOUT{5};

constexpr std::array<std::string_view, 7> CODE_KEYS = {"room", "repo",  "op",  "ref",
                                                       "path", "limit", "skip"};
constexpr std::array<std::string_view, 2> CONTEXT_KEYS = {"view", "channel"};
constexpr std::array<std::string_view, 5> VOICE_KEYS = {"say", "plan", "part", "replay", "id"};

// Other bytes have to come percent-encoded: a "/" in a path is sent as %2F. "=" is not in the set
// either, so `path=a=b`, split at its first "=", is refused for the value `a=b`.
bool allowed_value_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '-' || c == '*';
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// a control character.
bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string_view path(Read read) {
  switch (read) {
    case Read::Code:
      return "/code";
    case Read::CodeContext:
      return "/code/context";
    case Read::Voice:
      return "/voice";
  }
  return "/code";
}

std::span<const std::string_view> keys(Read read) {
  switch (read) {
    case Read::Code:
      return CODE_KEYS;
    case Read::CodeContext:
      return CONTEXT_KEYS;
    case Read::Voice:
      return VOICE_KEYS;
  }
  // With no accepted keys, a query that holds a parameter is refused.
  return {};
}

std::chrono::seconds wait(Read read) {
  return read == Read::Voice ? std::chrono::seconds(65) : std::chrono::seconds(20);
}

// Splits at "&" and accepts each known key once. For a code read `repo=a&&op=b` passes, since
// empty pieces are skipped, while `repo=a&repo=b` and `view=a` both end in "Unexpected parameter".
Result<std::string> query(Read read, std::string_view raw) {
  if (raw.size() > QUERY_LIMIT) return fail("Query too long");
  const auto accepted = keys(read);
  std::vector<std::string_view> seen;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    // Moved on before the `continue`, or an empty piece would loop forever. After the last piece
    // `start` is raw.size() + 1, which ends the loop; after a trailing "&" it equals raw.size()
    // and gives one more empty piece.
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    // A key without "=" counts as having an empty value, so a bare `replay` is accepted for voice.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    const bool known = std::find(accepted.begin(), accepted.end(), key) != accepted.end();
    if (!known || std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fail("Unexpected parameter");
    }
    seen.push_back(key);
    for (char c : value) {
      if (!allowed_value_byte(c)) return fail("Invalid parameter");
    }
  }
  return std::string(raw);
}

Result<std::string> range(std::optional<std::string_view> value) {
  if (!value) return std::string("bytes=0-");
  if (!devices::valid_range(*value)) return fail("Invalid range");
  return std::string(*value);
}

Result<devices::Answer> call_socket(const std::filesystem::path& socket, Read read,
                                    std::string_view query, std::optional<std::string_view> range) {
  // The request is joined as plain text below, so a space in the query would cut the target short
  // and a line break would start a new header line.
  if (has_control_or_space(query) || (range && !devices::valid_range(*range))) {
    return fail("invalid read");
  }
  // The connect is bounded too: a daemon whose backlog is full must not hold the thread.
  OwnedDescriptor connection(connect_unix(socket, SOCKET_WRITE_TIMEOUT));
  if (connection.get() < 0) return fail("host read connect failed");
  if (!devices::set_socket_timeouts(connection.get(), wait(read), SOCKET_WRITE_TIMEOUT)) {
    return fail("host read socket options failed");
  }

  std::string request = "GET ";
  request += path(read);
  if (!query.empty()) {
    request += '?';
    request += query;
  }
  request += " HTTP/1.1\r\nHost: host-read\r\n";
  if (range) {
    request += "Range: ";
    request += *range;
    request += "\r\n";
  }
  // The connection serves one exchange, so the daemon is asked to close it after its answer.
  request += "Connection: close\r\n\r\n";
  QEL_TRY(devices::send_all(connection.get(), request));

  auto raw = devices::read_bounded(connection.get());
  if (!raw) return raw.error();
  return devices::parse_answer(*raw);
}

}  // namespace host_read

using host_read::Read;

Result<HostReadRequest, HttpResponse> host_request(const App& app, Read read,
                                                   const HttpRequest& request) {
  if (app.attach_only) return HttpResponse::text(403, "Owner workspace required");
  auto query = host_read::query(read, request.query);
  if (!query) return HttpResponse::text(400, query.message());
  // The range stays empty except for voice; a Range header on a code read is ignored, not refused.
  HostReadRequest validated{std::move(*query), std::nullopt};
  if (read == Read::Voice) {
    auto range = host_read::range(request.header("Range"));
    if (!range) return HttpResponse::text(416, "Invalid range");
    validated.range = std::move(*range);
  }
  return validated;
}

HttpResponse host_answer(const devices::Answer& answer) {
  int status = answer.status;
  if (status < 200 || status > 999) status = 502;  // informational or not an HTTP status
  // A response that may not carry a body cannot be built with one.
  if ((status == 204 || status == 304) && !answer.body.empty()) return HttpResponse::empty(502);
  // Headers are copied one by one, so a further header reaches the client only when it is added
  // here.
  HttpResponse response;
  response.status = status;
  if (answer.content_type) response.content_type = *answer.content_type;
  if (answer.content_range) response.headers.emplace_back("Content-Range", *answer.content_range);
  if (answer.accept_ranges) response.headers.emplace_back("Accept-Ranges", *answer.accept_ranges);
  response.body = answer.body;
  return response;
}

HttpResponse host_read_here(App& app, Read read, const HttpRequest& request) {
  auto validated = host_request(app, read, request);
  if (!validated) return validated.error();
  // Looked up after validation, so a bad query gets 400 even on a node without a socket.
  const std::filesystem::path& socket = host_read_socket();
  if (socket.empty()) return HttpResponse::text(404, "This node does not host MIRSK");
  auto answer = host_read::call_socket(socket, read, validated->query, validated->range);
  if (!answer) return HttpResponse::text(502, "MIRSK host read unavailable");
  return host_answer(*answer);
}

HttpResponse host_read_device(App& app, std::string_view device, Read read,
                              const HttpRequest& request) {
  // Handed over before validation, because host_read_here validates the request itself.
  if (device == "local") return host_read_here(app, read, request);
  auto validated = host_request(app, read, request);
  if (!validated) return validated.error();
  // The path becomes the device's own route: `/code` with the query `op=a` is asked for as
  // `/api/code?op=a`.
  std::string device_path = "/api";
  device_path += host_read::path(read);
  if (!validated->query.empty()) {
    device_path += '?';
    device_path += validated->query;
  }
  const devices::Device* found = devices::find(app, device);
  if (found == nullptr) return HttpResponse::text(404, "Unknown device");
  // Five seconds beyond the daemon's wait, so 70 for voice and 25 otherwise: a device that waits
  // 65 or 20 seconds for its own daemon can still report that failure before this side gives up.
  auto answer = devices::call_read(*found, device_path, validated->range,
                                   host_read::wait(read) + std::chrono::seconds(5));
  if (!answer) return HttpResponse::text(502, "Device unreachable");
  return host_answer(*answer);
}

}  // namespace qel::desktop
