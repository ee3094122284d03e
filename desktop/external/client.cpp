// The REST client of the external hosts' terminal service, on Beast: one fresh connection per
// call, one deadline over the whole exchange. Beast never looks at proxy variables of the
// environment, so the token goes nowhere but to the host.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "desktop/external/hosts.h"

namespace qel::desktop::external {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto CALL_TIMEOUT = std::chrono::seconds(8);

enum class Outcome { answered, refused, unavailable };

// Starts out as unavailable, so an early co_return in run_call reports a failure without setting
// anything.
struct Exchange {
  Outcome outcome = Outcome::unavailable;
  std::string body;
};

asio::awaitable<void> run_call(const Host& host, http::verb method, std::string target,
                               Exchange& out) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // Set once and not renewed, so connecting, writing and reading share the same eight seconds.
  stream.expires_after(CALL_TIMEOUT);
  const std::uint16_t port = url_port(host.url);
  if (port == 0) co_return;
  // The connection goes to the loopback address; of host.url only the port is used for it.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // Errors come back as the first tuple element instead of being thrown, which is why a check
  // follows each awaited operation.
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  auto [connect_error] = co_await stream.async_connect(endpoint, use);
  if (connect_error) co_return;

  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, authority(host));
  request.set(http::field::authorization, "Bearer " + host.token);
  request.set(http::field::connection, "close");
  auto [write_error, written] = co_await http::async_write(stream, request, use);
  if (write_error) co_return;

  // Shared by both reads, because reading the header may already pull in the first bytes of the
  // body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(CALL_BODY_LIMIT);  // exactly the limit passes; one byte more fails
  // The header is read by itself so that a status outside 200 to 299 is settled without reading
  // the body.
  auto [head_error, head] = co_await http::async_read_header(stream, buffer, parser, use);
  if (head_error) co_return;
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    out.outcome = Outcome::refused;
    co_return;
  }
  auto [body_error, body] = co_await http::async_read(stream, buffer, parser, use);
  if (body_error) co_return;
  out.body = std::move(parser.get().body());
  out.outcome = Outcome::answered;
  // The outcome is already stored, so an error while shutting down changes nothing.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

HttpResponse error() {
  return HttpResponse::text(502, "Existing terminal service unavailable; no operation retried");
}

// Blocks the calling thread until the exchange is over. run_call holds references to this host and
// to `exchange`; both outlive it because io.run() returns when the coroutine has no work left.
Result<nlohmann::json, HttpResponse> Host::call(std::string_view method,
                                                std::string_view path) const {
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown || !path.starts_with("/")) return error();
  Exchange exchange;
  try {
    asio::io_context io;
    std::string target(path);
    asio::co_spawn(io, run_call(*this, verb, std::move(target), exchange), asio::detached);
    io.run();
  } catch (...) {
    return error();
  }
  if (exchange.outcome == Outcome::refused) {
    return HttpResponse::text(502, "Existing terminal service refused the request");
  }
  if (exchange.outcome != Outcome::answered) return error();
  nlohmann::json value = nlohmann::json::parse(exchange.body, nullptr, false);
  // A successful status is not enough: a body that is not JSON, including the empty one of a 204,
  // gives the unavailable error.
  if (value.is_discarded()) return error();
  return value;
}

}  // namespace qel::desktop::external
