#pragma once
// Raw exchanges with the service of the kind the HTTP fuzz target makes (requests and doorbell
// exchanges, cut, spliced and with bytes changed), and many clients sending them at once.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qel::desktop::sessions_test {

// What the HTTP fuzz target does with one input: connect, send everything, end the sending
// side, read until the server closes. Gives how long the server took to close after the end;
// one that keeps the connection past `limit` gives at least `limit`.
std::chrono::milliseconds converse(int port, const std::string& bytes,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The fuzz finding: auth with the capability, a cut subscribe, a second auth, then the end.
std::string cut_subscribe_exchange(const std::string& host, const std::string& capability);

// `count` inputs made from a fixed seed, so a run can be repeated.
std::vector<std::string> fuzz_like_inputs(const std::string& host, const std::string& capability,
                                          std::size_t count);

// Sends every input over its own connection from `clients` threads at once; gives the slowest
// close after a client's end.
std::chrono::milliseconds converse_all(int port, const std::vector<std::string>& inputs,
                                       int clients);

}  // namespace qel::desktop::sessions_test
