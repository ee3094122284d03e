#pragma once
// A small WebSocket client for tests: sends text, binary, ping and over-long messages with the
// client's masking, and reports each frame the server sends, close frames with or without a
// status code included.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::desktop::sessions_test {

class TestWebSocket {
 public:
  enum Opcode : std::uint8_t { text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
    // For a close frame: whether it carried a status code, and which.
    bool has_code() const { return opcode == close && payload.size() >= 2; }
    int code() const {
      return has_code() ? (static_cast<unsigned char>(payload[0]) << 8) |
                              static_cast<unsigned char>(payload[1])
                        : 0;
    }
  };

  // Sends the upgrade request for `path` with the given Host header. `status` is the reply's
  // status (101 when upgraded); a refused upgrade's body is kept in `refusal_body`.
  TestWebSocket(int port, const std::string& host, const std::string& path);
  ~TestWebSocket();
  TestWebSocket(const TestWebSocket&) = delete;
  TestWebSocket& operator=(const TestWebSocket&) = delete;

  int status() const { return status_; }
  const std::string& refusal_body() const { return refusal_body_; }

  bool send(Opcode opcode, const std::string& payload);
  bool send_text(const std::string& payload) { return send(text, payload); }

  // Ends the sending side (the server reads the end of the stream).
  void end_sending();

  // The next frame from the server, or none at the time-out or the end of the stream.
  std::optional<Frame> next(std::chrono::milliseconds timeout);
  // True when the server has closed the TCP connection (after its close frame, if any).
  bool at_end(std::chrono::milliseconds timeout);

 private:
  bool fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int status_ = 0;
  std::string refusal_body_;
  std::string buffer_;
};

}  // namespace qel::desktop::sessions_test
