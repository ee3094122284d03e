// A real keeper under many clients at once: exactly-once input from eight threads, the
// connection limit, slow clients, clients that vanish, and descriptors running out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "session/client.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/raw_client.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;

constexpr int kThreads = 8;

KeeperSpec echo_back() {
  return KeeperSpec({"/bin/sh", "-c", "stty raw -echo; echo ready; exec cat"});
}

// Whether a status request gets its answer within the time: the time only ends a test whose
// keeper never serves it.
bool answers_status(const Keeper& keeper, std::chrono::milliseconds within = 60s) {
  auto give_up = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto answer = call(keeper.state_dir(), keeper.id(), op::Status{});
    if (answer && std::holds_alternative<response::Status>(*answer)) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
}

template <class Body>
void on_threads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

TEST(KeeperConcurrency, EachInputIsWrittenOnceWhenEightThreadsSendIt) {
  TempDir dir;
  Keeper keeper(dir.path(), echo_back());
  keeper.read_until("ready\n");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);

  constexpr std::uint64_t kInputs = 40;
  std::atomic<int> written{0};
  std::atomic<int> duplicates{0};
  std::atomic<int> other{0};
  on_threads(kThreads, [&](int) {
    for (std::uint64_t sequence = 1; sequence <= kInputs; ++sequence) {
      std::string data = "i" + std::to_string(sequence) + ";";
      auto answer = call(keeper.state_dir(), keeper.id(),
                         op::Input{lease->generation, sequence, bytes_of(data)});
      auto* ack = answer ? std::get_if<response::Ack>(&*answer) : nullptr;
      if (ack == nullptr) {
        ++other;
      } else {
        ++(ack->duplicate ? duplicates : written);
      }
    }
  });
  EXPECT_EQ(written, static_cast<int>(kInputs));
  EXPECT_EQ(duplicates, static_cast<int>(kInputs) * (kThreads - 1));
  EXPECT_EQ(other, 0);

  // The same with lease-free sends, each id sent by every thread.
  on_threads(kThreads, [&](int) {
    for (int id = 1; id <= 40; ++id) {
      std::string data = "s" + std::to_string(id) + ";";
      (void)call(keeper.state_dir(), keeper.id(),
                 op::Send{"view-0001", "send-" + std::to_string(id), true, bytes_of(data)});
    }
  });

  std::string expected = "ready\n";
  for (std::uint64_t sequence = 1; sequence <= kInputs; ++sequence) {
    expected += "i" + std::to_string(sequence) + ";";
  }
  for (int id = 1; id <= 40; ++id) expected += "s" + std::to_string(id) + ";";
  keeper.read_until(expected);
  // Whatever came late would be a second write.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(keeper.read_until("never printed", 300ms), expected);
}

TEST(KeeperConcurrency, ServesThirtyTwoClientsAndClosesTheThirtyThirdUnanswered) {
  TempDir dir;
  KeeperSpec spec({"sleep", "600"});
  // A dropped subscription is noticed at its next write: the heartbeat.
  spec.environment = {{"QEL_TERMINAL_HEARTBEAT_MS", "200"}};
  Keeper keeper(dir.path(), spec);
  auto end = as<response::Output>(keeper.call(op::Read{0}));
  ASSERT_TRUE(end);
  std::vector<Fd> subscriptions;
  for (int i = 0; i < 32; ++i) subscriptions.push_back(subscribe_from(keeper.socket(), end->next));
  // A heartbeat on each shows that the keeper serves all of them before the extra one arrives.
  for (auto& subscription : subscriptions) ASSERT_TRUE(read_response(subscription.get(), 60s));

  Fd extra = keeper.connect();
  protocol::Request request{protocol::PROTOCOL_VERSION, op::Status{}};
  (void)protocol::write_message(extra.get(), request, deadline_in(3s));
  EXPECT_FALSE(read_response(extra.get(), 5s)) << "the 33rd connection got an answer";

  subscriptions.pop_back();
  EXPECT_TRUE(answers_status(keeper)) << "a freed slot was not served";
}

TEST(KeeperConcurrency, SlowClientsCannotHoldTheSlotsPastTheirRequestTime) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"sleep", "600"}));
  std::string frame = framed(R"({"version":1,"operation":{"type":"status"}})");
  std::atomic<bool> done{false};
  // 32 clients, each dripping one byte of its request every 300 ms and never sending the last
  // one: only the keeper's request time frees their slots.
  std::atomic<int> dripping{0};
  std::vector<std::thread> drippers;
  for (int i = 0; i < 32; ++i) {
    drippers.emplace_back([&] {
      Fd connection = keeper.connect();
      for (std::size_t at = 0; at + 1 < frame.size() && !done; ++at) {
        const bool sent = send_raw(connection.get(), frame.substr(at, 1));
        if (at == 0) ++dripping;
        if (!sent) break;
        std::this_thread::sleep_for(300ms);
      }
      while (!done) std::this_thread::sleep_for(50ms);
    });
  }
  while (dripping < 32) std::this_thread::sleep_for(10ms);
  bool answered = answers_status(keeper);
  done = true;
  for (auto& thread : drippers) thread.join();
  EXPECT_TRUE(answered) << "slow clients kept every slot";
}

TEST(KeeperConcurrency, SurvivesClientsThatVanishAtEveryStep) {
  TempDir dir;
  Keeper keeper(dir.path(),
                KeeperSpec({"/bin/sh", "-c", "while :; do echo tick; sleep 0.01; done"}));
  std::string request = framed(R"({"version":1,"operation":{"type":"read","after":0}})");
  on_threads(kThreads, [&](int thread) {
    for (int round = 0; round < 12; ++round) {
      Fd connection = keeper.connect();
      switch ((thread + round) % 6) {
        case 0:  // a bare connect
          break;
        case 1:  // half a length prefix
          send_raw(connection.get(), request.substr(0, 2));
          break;
        case 2:  // half a payload
          send_raw(connection.get(), request.substr(0, request.size() / 2));
          break;
        case 3:  // a request whose answer nobody reads
          send_raw(connection.get(), request);
          break;
        case 4: {  // a subscription dropped while output flows
          Fd stream = subscribe_from(keeper.socket(), 0);
          (void)read_response(stream.get(), 1s);
          break;
        }
        case 5: {  // a reset instead of an orderly close
          send_raw(connection.get(), request);
          linger abort{1, 0};
          ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          break;
        }
      }
    }
  });
  EXPECT_TRUE(keeper.running());
  EXPECT_TRUE(as<response::Status>(keeper.call(op::Status{})));
}

TEST(KeeperConcurrency, RunningOutOfDescriptorsDoesNotEndTheKeeper) {
  TempDir dir;
  KeeperSpec spec({"sleep", "600"});
  spec.max_descriptors = 24;
  Keeper keeper(dir.path(), spec);
  {
    std::vector<Fd> held;
    for (int i = 0; i < 40; ++i) held.push_back(keeper.connect());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(keeper.running());
  }
  EXPECT_TRUE(answers_status(keeper));
  EXPECT_TRUE(keeper.running());
}

}  // namespace
}  // namespace qel::session
