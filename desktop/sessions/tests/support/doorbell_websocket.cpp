/*
 * Speaks the client side of WebSocket over a loopback TCP connection. Bytes are taken off the
 * socket only by fill, which appends them to buffer_; the constructor and next then remove just
 * what they have used, so frames that arrive together, or right behind the upgrade reply, wait
 * there for later calls. A call that needs several reads for a reply head or a frame works against
 * one deadline rather than a fresh time-out for each read.
 */
#include "desktop/sessions/tests/support/doorbell_websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace qel::desktop::sessions_test {

TestWebSocket::TestWebSocket(int port, const std::string& host, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The early returns leave status_ at 0, which tells a missing reply from an HTTP refusal.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held makes fill wait for new data, however much then
    // arrives.
    if (!fill(buffer_.size() + 1, deadline)) return;
  }
  std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three status digits are at 9 to 11 and the head needs
  // at least 12.
  if (head.size() >= 12) status_ = std::atoi(head.substr(9, 3).c_str());
  if (status_ != 101) {
    // The deadline is renewed on every turn, so the body is read until the server closes or sends
    // nothing for two seconds; Content-Length is not consulted.
    while (fill(buffer_.size() + 1, std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    }
    refusal_body_ = buffer_;
  }
}

TestWebSocket::~TestWebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestWebSocket::fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond past the deadline rounds to 0, not below it, so a zero time-out can
    // still poll once and take bytes that are already there.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool TestWebSocket::send(Opcode opcode, const std::string& payload) {
  static thread_local std::mt19937 random(std::random_device{}());
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    // Two length bytes follow, high byte first: a payload of 300 is sent as 126, 0x01, 0x2c.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
    }
  }
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ mask[i % 4];
  return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(frame.size());
}

std::optional<TestWebSocket::Frame> TestWebSocket::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  std::size_t header = 2;
  // The top bit is the mask flag; server frames are unmasked, so the payload follows the header
  // directly.
  std::uint64_t length = byte(1) & 0x7f;
  if (length == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    length = (byte(2) << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    header = 10;
  }
  // Nothing has been removed yet, so after a time-out a later call starts again at this frame's
  // header.
  if (!fill(header + length, deadline)) return std::nullopt;
  // The final-fragment bit is dropped, so the parts of a fragmented message come out as separate
  // frames, the later ones with opcode 0.
  Frame frame{static_cast<std::uint8_t>(byte(0) & 0x0f), buffer_.substr(header, length)};
  buffer_.erase(0, header + length);
  return frame;
}

void TestWebSocket::end_sending() { ::shutdown(fd_, SHUT_WR); }

bool TestWebSocket::at_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(buffer_.size() + 1, deadline)) {
  }
  // fill gives false both at the time-out and at the end of the stream. An immediate poll and a
  // peek tell them apart, as recv gives 0 only at the end. Frames read on the way stay in buffer_
  // for next.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

}  // namespace qel::desktop::sessions_test
