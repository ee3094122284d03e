#pragma once
// A client of the fake terminal service's stream, for the figures the service is measured
// against: it reads the session's stream directly, with the token in the cookie.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

namespace qel::bench {

class DirectStream {
 public:
  DirectStream(int port, const std::string& token, const std::string& session) {
    namespace asio = boost::asio;
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"),
                              static_cast<unsigned short>(port)});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [cookie = "mirskd_session=" + token](boost::beast::websocket::request_type& request) {
          request.set("Cookie", cookie);
        }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/sessions/" + session + "/stream");
  }
  // The next message's size (its bytes in `into` when given).
  std::size_t read(std::string* into = nullptr) {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    if (into) *into = boost::beast::buffers_to_string(buffer.data());
    return buffer.size();
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace qel::bench
