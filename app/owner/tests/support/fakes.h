#pragma once
// Scripted stand-ins for the owner channel's seams: a process that records what it is given,
// a launcher that keeps the events of its last launch, and timers run by hand.

#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/owner/helper_process.h"

namespace qel::app::owner::fakes {

struct FakeProcess final : HelperProcess {
  std::string written;
  std::size_t room = SIZE_MAX;  // bytes the pipe takes before the next `writable`
  std::optional<std::string> write_error;
  bool alive = true, reading = true, input_open = true, held = false;
  int terminations = 0, writable_requests = 0;

  bool running() const override { return alive; }
  Result<std::size_t> write_some(std::string_view bytes) override {
    if (write_error) return fail(*write_error);
    const std::size_t taken = std::min(room, bytes.size());
    written.append(bytes.substr(0, taken));
    room -= taken;
    return taken;
  }
  void when_writable() override { ++writable_requests; }
  void stop_reading() override { reading = false; }
  void hold_reading() override { held = true; }
  void resume_reading() override { held = false; }
  void close_input() override { input_open = false; }
  void terminate() override { ++terminations; }
  int pid() const override { return 4242; }
};

struct FakeLauncher final : HelperLauncher {
  std::vector<HelperLaunch> launches;
  std::vector<FakeProcess*> processes;  // owned by the channel while current
  HelperEvents events;
  std::optional<std::string> failure;

  Result<std::unique_ptr<HelperProcess>> launch(const HelperLaunch& launch,
                                                HelperEvents given) override {
    if (launch.stderr_fd >= 0) ::close(launch.stderr_fd);
    if (failure) return fail(*failure);
    launches.push_back(launch);
    events = std::move(given);
    auto process = std::make_unique<FakeProcess>();
    processes.push_back(process.get());
    return std::unique_ptr<HelperProcess>(std::move(process));
  }
};

struct FakeTimers final : Timers {
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks.emplace_back(delay, std::move(task));
  }
  void soon(std::function<void()> task) override {
    tasks.emplace_back(std::chrono::milliseconds(0), std::move(task));
  }
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front().second);
      tasks.pop_front();
      task();
    }
  }
};

}  // namespace qel::app::owner::fakes
