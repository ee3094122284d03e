#pragma once
// A stand-in for an external host's terminal service, written from what the callers rely on:
// GET /sessions, DELETE /sessions/{id}?actor=..., GET /sessions/{id} with a bearer token, and
// the WebSocket /sessions/{id}/stream with the token in the "mirskd_session" cookie. Knobs
// make it refuse, answer oddly, stay silent or report "exited" after a number of polls, and
// make its streams send text or binary, flood, ping or close on command; every request and
// every message received on a stream is logged. Runs on threads of its own on 127.0.0.1 at a
// free port.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::desktop::external_test {

class FakeTerminalService {
 public:
  // On a free port, or on `port` (a service that comes back where it was).
  explicit FakeTerminalService(int port = 0);
  ~FakeTerminalService();
  FakeTerminalService(const FakeTerminalService&) = delete;
  FakeTerminalService& operator=(const FakeTerminalService&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>/"
  const std::string& token() const;

  // GET /sessions: the status and raw body (default 200 with two sessions).
  void set_sessions_reply(int status, std::string body);
  // DELETE /sessions/{id}: the status and raw body (default 200 {"accepted":true}); a 204 is
  // sent without a body.
  void set_delete_reply(int status, std::string body);
  // GET /sessions/{id} reports "exited" from the Nth poll of that session on; never when
  // absent (default 1).
  void set_exited_after(std::optional<int> polls);
  // The same for one session alone, over the general rule.
  void set_exited_after(const std::string& session, std::optional<int> polls);
  // Accept connections and never answer them.
  void set_silent(bool silent);

  struct Request {
    std::string method;
    std::string target;
    std::string authorization;  // the header as sent, "" when absent
    std::string cookie;
    std::string host;
  };
  std::vector<Request> requests() const;
  std::size_t count(const std::string& method, const std::string& target_prefix) const;
  // Waits until `count` reaches `at_least`.
  bool wait_count(const std::string& method, const std::string& target_prefix,
                  std::size_t at_least, std::chrono::milliseconds timeout) const;

  // The stream side. An upgrade of /sessions/{id}/stream is accepted when its Cookie header is
  // exactly "mirskd_session=<token>", else answered 401.
  // Waits this long before completing each stream handshake.
  void set_stream_delay(std::chrono::milliseconds delay);
  std::size_t open_streams() const;
  std::size_t accepted_streams() const;
  bool wait_open_streams(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sends one message on every open stream, or on the `index`th accepted stream (from 0).
  void send(bool binary, std::string bytes, std::optional<std::size_t> index = std::nullopt);
  // Pings every open stream; the pongs are logged.
  void ping(std::string payload);
  // Every stream, open now or later, sends binary messages of `size` bytes back to back for
  // as long as it is open (0 stops), or one every `interval` when one is given: a steady rate
  // that a reader can keep up with. The bytes of one stream run 0, 1, ... 250, 0, 1, ...
  // across its messages, so a reader can tell that nothing was lost.
  void set_flood(std::size_t size,
                 std::chrono::microseconds interval = std::chrono::microseconds(0));
  // While false, the streams read nothing more from their sockets, so the sender's writes
  // back up (default true).
  void set_reading(bool reading);
  // Closes every open stream with a closing handshake.
  void close_streams();

  struct Received {
    std::size_t stream = 0;  // the accepted stream's index
    enum Kind { text, binary, pong } kind = text;
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Received> received() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

  // Ends the service: its listener and every connection close.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Two sessions, as GET /sessions answers by default.
std::string default_sessions_body();

}  // namespace qel::desktop::external_test
