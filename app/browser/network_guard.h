#pragma once
// The browser's network guard: an HTTP proxy on 127.0.0.1 (an ephemeral port) through which the
// browser tabs' network session sends every connection. It looks each host up once itself,
// keeps only public addresses that lead neither to this computer nor to its local network as the
// interfaces and the kernel's routes are at that moment, and connects to an address it checked,
// so a public-looking name that resolves to this computer or the local network (also after a
// rebinding) is never reached, whatever the page asks for: sub-resources, redirect hops,
// WebSockets. A refusal is answered "403 Forbidden". A connection
// on which nothing moves for the idle time-out (60 s, as long as the pane lets a page load take)
// is closed, whatever stage it is at; a plain request its destination has not answered by then
// is first answered "504 Gateway Timeout", and a tunnel whose destination owes an answer gets
// one more time-out, since the browser would send a request again on a closed connection. It
// runs on a thread of its own.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::app::browser {

struct NetworkGuardOptions {
  // In place of the system's resolver (tests): host name → its addresses; a name not in the
  // table resolves to nothing.
  std::optional<std::map<std::string, std::vector<boost::asio::ip::address>>> hosts;
  // Every allowed connection goes to this endpoint instead of the checked address (tests: a
  // fixture server that serves public-looking names by their Host header).
  std::optional<boost::asio::ip::tcp::endpoint> upstream;
  // A connection whose request head has not arrived, whose destination has not answered, or on
  // which no byte has moved in either direction for this long is closed (see above).
  std::chrono::milliseconds idle_time_out = std::chrono::seconds(60);
};

class NetworkGuard {
 public:
  // Listens and starts the thread; the error when it cannot listen (the browser's protection
  // then counts as failed).
  static Result<std::unique_ptr<NetworkGuard>> start(NetworkGuardOptions options = {});
  ~NetworkGuard();
  NetworkGuard(const NetworkGuard&) = delete;
  NetworkGuard& operator=(const NetworkGuard&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the proxy address for the network session.
  std::string proxy_uri() const;

  struct State;

 private:
  explicit NetworkGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::app::browser
