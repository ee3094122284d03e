/*
 * Gives tests byte-level access to a keeper's socket, below the normal client call. A test can
 * frame a payload of its own with framed, push it out with send_raw and read the answer with
 * read_response; subscribe_from opens a connection that already carries a well-formed request.
 */
#include "session/tests/support/raw_client.h"

#include <sys/socket.h>

#include "protocol/frame.h"

namespace qel::session::testing {

bool send_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the view is shortened by what was accepted until
    // nothing is left.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string framed(std::string_view payload) {
  std::string frame;
  auto size = static_cast<std::uint32_t>(payload.size());
  // The highest byte goes first: a payload of 300 bytes (0x12C) starts with 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  frame += payload;
  return frame;
}

std::optional<protocol::Response> read_response(int fd, std::chrono::milliseconds timeout) {
  auto response = protocol::read_message<protocol::Response>(fd, deadline_in(timeout));
  if (!response) return std::nullopt;
  return std::move(response).value();
}

protocol::Bytes bytes_of(std::string_view text) {
  return protocol::Bytes(text.begin(), text.end());
}

Fd subscribe_from(const std::string& socket, std::uint64_t after) {
  auto connection = connect_unix(socket, std::chrono::seconds(3));
  if (!connection) return Fd();
  // Only the request is written here. Whatever the keeper answers stays on the connection for the
  // caller to read, and a failure gives a default Fd without failing the test.
  protocol::Request request{protocol::PROTOCOL_VERSION, protocol::op::Subscribe{after}};
  if (!protocol::write_message(connection->get(), request, deadline_in(std::chrono::seconds(3)))) {
    return Fd();
  }
  return std::move(connection).value();
}

}  // namespace qel::session::testing
