// The fake external terminal service as a program of its own, for tests written in other
// languages (the web client's browser tests). It prints "<url> <token>" on one line, echoes
// every binary message a stream receives back on that stream (as a terminal would), and
// answers commands on standard input, one a line, each with one line:
//   received            -> JSON array of {"stream", "kind": "text"|"binary"|"pong", "bytes"}
//   requests            -> JSON array of {"method", "target"}
//   streams             -> the number of open streams
//   send <text>         -> sends <text> as a binary message on every open stream; "sent"
//   exited-after <n>    -> GET /sessions/{id} reports "exited" from the nth poll; 0: never; "ok"
// It ends, with its service, when standard input ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/external/tests/support/fake_terminal_service.h"

using qel::desktop::external_test::FakeTerminalService;

namespace {

const char* kind_name(FakeTerminalService::Received::Kind kind) {
  switch (kind) {
    case FakeTerminalService::Received::binary:
      return "binary";
    case FakeTerminalService::Received::pong:
      return "pong";
    default:
      return "text";
  }
}

nlohmann::json received_json(const FakeTerminalService& service) {
  auto list = nlohmann::json::array();
  for (const auto& message : service.received()) {
    list.push_back(
        {{"stream", message.stream}, {"kind", kind_name(message.kind)}, {"bytes", message.bytes}});
  }
  return list;
}

}  // namespace

int main() {
  FakeTerminalService service;
  std::cout << service.url() << ' ' << service.token() << std::endl;

  std::atomic<bool> running = true;
  std::thread echo([&] {
    std::size_t echoed = 0;
    while (running) {
      auto messages = service.received();
      for (; echoed < messages.size(); ++echoed) {
        const auto& message = messages[echoed];
        if (message.kind == FakeTerminalService::Received::binary) {
          service.send(true, message.bytes, message.stream);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string argument =
        line.size() > command.size() ? line.substr(command.size() + 1) : "";
    if (command == "received") {
      // Bytes that are not UTF-8 are shown replaced.
      std::cout << received_json(service).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace)
                << std::endl;
    } else if (command == "requests") {
      auto list = nlohmann::json::array();
      for (const auto& request : service.requests()) {
        list.push_back({{"method", request.method}, {"target", request.target}});
      }
      std::cout << list.dump() << std::endl;
    } else if (command == "streams") {
      std::cout << service.open_streams() << std::endl;
    } else if (command == "send") {
      service.send(true, argument);
      std::cout << "sent" << std::endl;
    } else if (command == "exited-after") {
      const int polls = std::stoi(argument);
      service.set_exited_after(polls > 0 ? std::optional<int>(polls) : std::nullopt);
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  running = false;
  echo.join();
  service.stop();
  return 0;
}
