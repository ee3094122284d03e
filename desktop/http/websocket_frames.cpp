/*
 * Turns the client's byte stream into events and builds the frames sent back. Bytes gather in one
 * buffer, and each call to next() parses from the consumed offset until a frame yields an event or
 * the bytes run out. Data frames collect in a message that outlives the call, so fragments may
 * arrive over several calls, with control frames between them. The first bad or oversized frame
 * ends the reader for good.
 */
#include "desktop/http/websocket_frames.h"

#include "desktop/text/utf8.h"

namespace qel::desktop {
namespace {

constexpr std::uint8_t CONTINUATION = 0x0;
constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t BINARY = 0x2;
constexpr std::uint8_t CLOSE = 0x8;
constexpr std::uint8_t PING = 0x9;
constexpr std::uint8_t PONG = 0xA;
constexpr std::size_t CONTROL_PAYLOAD_LIMIT = 125;

std::uint8_t byte_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

}  // namespace

// Drops both buffers and latches failed_, so later calls of next() skip their loop and return a
// none event, whatever is added.
ClientFrameEvent ClientFrameReader::fail(ClientFrameEvent::Kind kind) {
  failed_ = true;
  buffer_.clear();
  consumed_ = 0;
  message_.clear();
  return {.kind = kind};
}

ClientFrameEvent ClientFrameReader::next() {
  using Kind = ClientFrameEvent::Kind;
  while (!failed_) {
    std::size_t available = buffer_.size() - consumed_;
    if (available < 2) break;
    std::uint8_t first = byte_at(buffer_, consumed_);
    std::uint8_t second = byte_at(buffer_, consumed_ + 1);
    bool fin = (first & 0x80) != 0;
    std::uint8_t opcode = first & 0x0F;
    // No extension is negotiated, so the reserved bits stay clear; client frames are masked.
    if ((first & 0x70) != 0 || (second & 0x80) == 0) return fail(Kind::violation);
    std::size_t length_bytes = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
    // Two fixed bytes, the extended length, then the four mask bytes: a second byte of 0xFE has
    // length code 126, so the head is 2 + 2 + 4 = 8 bytes.
    std::size_t head = 2 + length_bytes + 4;
    if (available < head) break;
    std::uint64_t length = second & 0x7F;
    if (length_bytes != 0) {
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) {
        // Big-endian: bytes 0x01 0x2C give 1 << 8 | 0x2C = 300.
        length = (length << 8) | byte_at(buffer_, consumed_ + 2 + i);
      }
      if (length >> 63) return fail(Kind::violation);
    }

    bool control = (opcode & 0x8) != 0;
    if (control) {
      if ((opcode != CLOSE && opcode != PING && opcode != PONG) || !fin ||
          length > CONTROL_PAYLOAD_LIMIT) {
        return fail(Kind::violation);
      }
    } else {
      if (opcode != CONTINUATION && opcode != TEXT && opcode != BINARY) {
        return fail(Kind::violation);
      }
      // A continuation needs an open message, and a text or binary frame must not start while one
      // is open.
      if ((opcode == CONTINUATION) != in_message_) return fail(Kind::violation);
      // Refused from the declared length, before its bytes are waited for or kept.
      if (length > message_limit_ || message_.size() > message_limit_ - length) {
        // Testing the length first keeps the subtraction from wrapping. With a limit of 10 and 6
        // bytes held, a frame of 5 is refused because 6 > 5.
        return fail(Kind::too_long);
      }
    }
    // Nothing is consumed yet, so the next call parses this head again with more bytes behind it.
    if (available - head < length) break;

    const char* mask = buffer_.data() + consumed_ + head - 4;
    std::string payload = buffer_.substr(consumed_ + head, static_cast<std::size_t>(length));
    // The mask pointer looks into buffer_, so unmasking has to finish before the erase below.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    consumed_ += head + static_cast<std::size_t>(length);
    // Erasing moves the remaining bytes down, so it waits until the buffer is drained or 65,536
    // bytes are spent, rather than running for every small frame.
    if (consumed_ == buffer_.size() || consumed_ >= 65'536) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }

    // Control frames return without touching message_ or in_message_, so a ping between two
    // fragments leaves the message intact.
    if (opcode == PING) return {.kind = Kind::ping, .payload = std::move(payload)};
    if (opcode == PONG) return {.kind = Kind::pong, .payload = std::move(payload)};
    if (opcode == CLOSE) {
      // A close body is empty or starts with a two-byte code, so a single byte cannot be valid.
      if (payload.size() == 1) return fail(Kind::violation);
      return {.kind = Kind::close, .payload = std::move(payload)};
    }
    if (opcode != CONTINUATION) {
      in_message_ = true;
      message_binary_ = opcode == BINARY;
    }
    message_ += payload;
    if (!fin) continue;
    in_message_ = false;
    ClientFrameEvent event{.kind = Kind::message, .binary = message_binary_};
    event.payload = std::move(message_);
    message_.clear();
    // Checked on the joined message because a character may be split between two fragments.
    if (!event.binary && !valid_utf8(event.payload)) return fail(Kind::violation);
    return event;
  }
  return {};
}

std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  // Ten bytes is the longest head: two fixed and eight of extended length.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | opcode));
  std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
  }
  frame.append(payload);
  return frame;
}

std::string server_close_frame(std::uint16_t code, std::string_view reason) {
  if (code == 0) return server_frame(CLOSE, "");
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  // The code takes two of the 125 bytes a control frame may carry, so the reason is cut to 123.
  body.append(reason.substr(0, CONTROL_PAYLOAD_LIMIT - 2));
  return server_frame(CLOSE, body);
}

}  // namespace qel::desktop
