#pragma once
// The server side of WebSocket framing after the upgrade: client frames in, whole messages and
// control frames out; server frames built for writing. Pure logic, so the connection can act
// on every frame at once: in particular on the end of the client's stream, whatever state its
// own closing handshake is in.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qel::desktop {

struct ClientFrameEvent {
  enum class Kind {
    none,     // more bytes are needed
    message,  // a whole text or binary message in `payload`
    ping,     // `payload` is to be answered with a pong
    pong,
    close,      // the client's close frame; `payload` holds its body
    too_long,   // a message longer than the limit
    violation,  // a frame no client may send
  };
  Kind kind = Kind::none;
  bool binary = false;
  std::string payload;
};

class ClientFrameReader {
 public:
  explicit ClientFrameReader(std::size_t message_limit = std::numeric_limits<std::size_t>::max())
      : message_limit_(message_limit) {}
  void set_message_limit(std::size_t limit) { message_limit_ = limit; }

  // Adds bytes read from the client.
  void add(std::string_view bytes) { buffer_.append(bytes); }
  // The next event the bytes added so far make whole. After `too_long` or `violation` the
  // reader gives nothing more.
  ClientFrameEvent next();

 private:
  ClientFrameEvent fail(ClientFrameEvent::Kind kind);

  std::size_t message_limit_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
};

// A server frame (never masked) with the final bit set.
std::string server_frame(std::uint8_t opcode, std::string_view payload);
// A close frame; code 0 sends none (the peer sees "no status").
std::string server_close_frame(std::uint16_t code, std::string_view reason);

}  // namespace qel::desktop
