/*
 * Sends one request to a session's keeper and reads its one answer, on a connection opened for
 * that call alone, so calls share no connection state.
 */
#include "session/client.h"

#include "protocol/frame.h"
#include "session/state_dir.h"
#include "session/unix_socket.h"

namespace qel::session {

Result<protocol::Response> call(const std::string& state_dir, std::string_view id,
                                protocol::Operation operation) {
  auto path = socket_path(state_dir, id);
  if (!path) return path.error();
  auto connection = connect_unix(*path, kCallTimeout);
  if (!connection) return connection.error();
  QEL_TRY(set_timeouts(connection->get(), kCallTimeout, kCallTimeout));

  protocol::Request request{protocol::PROTOCOL_VERSION, std::move(operation)};
  // Each step gets a fresh deadline rather than a share of one: connecting, writing and reading
  // may take 3 s each, about 9 s in all.
  auto written = protocol::write_message(connection->get(), request, deadline_in(kCallTimeout));
  if (!written) return Error{io_message(written.error())};
  auto response =
      protocol::read_message<protocol::Response>(connection->get(), deadline_in(kCallTimeout));
  if (!response) return Error{io_message(response.error())};
  return std::move(response).value();
}

}  // namespace qel::session
