/*
 * Builds raw byte streams for an HTTP and WebSocket server on the loopback address, and times how
 * long the server takes to close each connection once the client has ended its side. The builders
 * return plain strings, so a stream can be cut or altered before converse sends it.
 * fuzz_like_inputs copies one of six templates per input and changes it at random. converse_all
 * shares the inputs among threads, which run converse with its default limit, and keeps the
 * longest time.
 */
#include "desktop/sessions/tests/support/doorbell_exchanges.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace qel::desktop::sessions_test {

std::chrono::milliseconds converse(int port, const std::string& bytes,
                                   std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // The largest duration cannot pass for a quick close, and in converse_all it becomes the
    // slowest result.
    return std::chrono::milliseconds::max();
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The clock starts after the shutdown, so connecting and sending do not count towards the
  // server's time.
  auto ended = std::chrono::steady_clock::now();
  auto deadline = ended + limit;
  char sink[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again; the check of the time left is what ends
    // the loop.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    // Zero is the server's close and a negative result an error such as a reset; both end the
    // measurement.
    if (got <= 0) break;
  }
  ::close(fd);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               ended);
}

namespace {

// A masked client frame (zero mask) whose length field says `length`.
std::string client_frame(std::uint8_t opcode, const std::string& payload, std::size_t length) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  // The length shares its byte with the mask bit, so it must be at most 125: 126 and 127 announce
  // a longer length field, which is not written here.
  frame += static_cast<char>(0x80 | length);
  frame += std::string(4, '\0');
  return frame + payload;
}

std::string doorbell_upgrade(const std::string& host, const std::string& id) {
  return "GET /api/sessions/" + id + "/doorbell HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace

std::string cut_subscribe_exchange(const std::string& host, const std::string& capability) {
  std::string auth = R"({"type":"auth","token":")" + capability + R"("})";
  // The cut subscribe declares 30 bytes but carries 15. A reader that trusts the length takes the
  // other 15 from the next frame, its 6 header bytes and 9 of its JSON, and then looks for a frame
  // header in the middle of the auth text.
  return doorbell_upgrade(host, std::string(32, 'a')) + client_frame(1, auth, auth.size()) +
         client_frame(1, R"({"type":"subscr)", 30) + client_frame(1, auth, auth.size());
}

std::vector<std::string> fuzz_like_inputs(const std::string& host, const std::string& capability,
                                          std::size_t count) {
  std::string auth = R"({"type":"auth","token":")" + capability + R"("})";
  std::string subscribe = R"({"type":"subscribe","after":0})";
  // Apart from the cut one, these are whole exchanges before any change: opcode 1 is text, 9 ping
  // and 8 close, and the chunk of size 5 is "{}" with three spaces.
  std::vector<std::string> templates = {
      cut_subscribe_exchange(host, capability),
      doorbell_upgrade(host, std::string(32, 'b')) + client_frame(1, auth, auth.size()) +
          client_frame(1, subscribe, subscribe.size()),
      doorbell_upgrade(host, std::string(32, 'c')) + client_frame(1, auth, auth.size()) +
          client_frame(9, "", 0) + client_frame(1, subscribe, subscribe.size()) +
          client_frame(8, "", 0),
      "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /api/sessions HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + capability +
          "\r\n\r\n",
      "POST /api/ui-state HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + capability +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}   "
          "\r\n0\r\n\r\n",
  };
  // The standard fixes this generator's sequence, and plain remainders are used because the
  // library distributions may differ between implementations.
  std::mt19937 random(30);
  std::vector<std::string> inputs;
  inputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string input = templates[random() % templates.size()];
    // Zero to three changes, so about one input in four stays an unchanged template.
    for (int changes = static_cast<int>(random() % 4); changes > 0; --changes) {
      std::size_t at = random() % input.size();
      switch (random() % 4) {
        case 0:
          input[at] = static_cast<char>(random());
          break;
        case 1:
          input.erase(at, random() % 16);
          break;
        case 2:
          input.insert(at, templates[random() % templates.size()].substr(0, random() % 64));
          break;
        default:
          // The position is below the size, so this never lengthens the input; at position 0 one
          // byte is kept.
          input.resize(std::max<std::size_t>(at, 1));
          break;
      }
      // Erasing from the start of a short input can empty it, and the next change would then take
      // a remainder by zero.
      if (input.empty()) input = templates[0];
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::chrono::milliseconds converse_all(int port, const std::vector<std::string>& inputs,
                                       int clients) {
  std::atomic<std::size_t> next{0};
  std::atomic<long> slowest{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      // The atomic increment gives each index to one thread only; a thread ends when its index is
      // past the last input.
      for (std::size_t at = next++; at < inputs.size(); at = next++) {
        long took = static_cast<long>(converse(port, inputs[at]).count());
        // A failed exchange reloads `seen`, so the test is made again: with 40 against 25, if
        // another thread stores 50 first, `seen` becomes 50 and the loop ends without writing.
        for (long seen = slowest; took > seen && !slowest.compare_exchange_weak(seen, took);) {
        }
      }
    });
  }
  // The threads use this function's locals by reference, so they must all end before it returns.
  for (auto& thread : threads) thread.join();
  return std::chrono::milliseconds(slowest.load());
}

}  // namespace qel::desktop::sessions_test
