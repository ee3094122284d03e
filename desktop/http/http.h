#pragma once
// What a handler of the desktop service sees: a parsed request, a reply to build, and for the
// two WebSocket routes a blocking socket of its own. Handlers are plain functions: the server
// runs each call on its elastic blocking pool (a WebSocket handler on a thread of its own), so
// a handler may block on files, sockets and processes without starving other requests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::desktop {

struct App;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // the target's path part, not percent-decoded
  std::string query;   // after "?", raw; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> params;  // the {segments} of the matched route, in order,
                                    // percent-decoded

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse json(std::string body, int status = 200);  // application/json
  static HttpResponse text(int status, std::string body);        // text/plain; charset=utf-8
  static HttpResponse empty(int status);
};

// The generic failure: 400 "Operation failed; no automatic retry. Check the session before
// sending input again." The error's detail is dropped, never shown or logged.
HttpResponse failed();

// A WebSocket after the upgrade, used by one thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  enum class Receive { message, timed_out, closed, control };
  // Waits up to `timeout` for one text or binary message into `message`.
  virtual Receive receive(std::string& message, std::chrono::milliseconds timeout) = 0;
  // False when the peer has gone.
  virtual bool send_text(std::string_view text) = 0;
  // Code 0 sends a close frame without a status code.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // Sends one text or binary message, waiting at most `limit` for it to be written; on a
  // failure or at the time-out the connection is dropped and the answer is false.
  virtual bool send_within(std::string_view bytes, bool binary,
                           std::chrono::milliseconds limit) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void drop() = 0;

  // Optional, set before the first receive(). A message longer than `limit` bytes ends the
  // socket with a close frame without a status code, and receive() reports `closed`.
  virtual void set_message_limit(std::size_t limit) = 0;
  // With `report` true, receive() also reports a ping or pong from the peer as `control`
  // (pings are answered either way). Off by default.
  virtual void report_control_frames(bool report) = 0;
  // Whether the last message that receive() gave was binary.
  virtual bool last_was_binary() const = 0;
  // The peer has proven the capability: the socket no longer counts among the few that may
  // wait for that at once.
  virtual void proven() = 0;
};

using Handler = std::function<HttpResponse(App&, const HttpRequest&)>;
using WebSocketHandler = std::function<void(App&, const HttpRequest&, WebSocket&)>;
// Runs before a WebSocket upgrade is accepted, on the connection's own task: it looks only at
// the request and the service's state in memory, and never blocks. A reply refuses the upgrade
// (sent with the security headers, no upgrade), nothing lets it through.
using UpgradeCheck = std::function<std::optional<HttpResponse>(App&, const HttpRequest&)>;

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 65'536;

struct Route {
  std::string method;
  std::string pattern;  // "/api/sessions/{id}"
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  Handler handler;                                        // set for ordinary routes
  WebSocketHandler websocket_handler;                     // set for the upgrade routes
  UpgradeCheck upgrade_check;                             // optional, upgrade routes only
  std::string too_large_text = "Request body too large";  // the 413 reply's text
};

}  // namespace qel::desktop
