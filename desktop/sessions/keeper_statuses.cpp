#include "desktop/sessions/keeper_statuses.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/http/connection_limits.h"
#include "desktop/http/descriptor_turns.h"
#include "desktop/http/service_stop.h"
#include "desktop/sessions/keeper_gateway.h"

namespace qel::desktop {

struct StatusAsk::Flight {
  std::mutex mutex;
  std::condition_variable_any answered;
  std::optional<Result<protocol::Response>> answer;

  void answer_with(Result<protocol::Response> result) {
    std::lock_guard lock(mutex);
    answer.emplace(std::move(result));
    answered.notify_all();
  }
};

namespace {

// An idle asking thread ends after this, so a service at rest keeps none.
constexpr std::chrono::seconds ASKER_IDLE{10};

struct Ask {
  std::filesystem::path state_dir;
  std::string id;
  std::shared_ptr<StatusAsk::Flight> flight;
  std::filesystem::path key;
};

// The asks in flight by socket path (an ask leaves once it is answered), the asks that wait for a
// thread, in the order they came, and the threads that take them. Never destroyed: an ask left
// behind by the stop may still finish while the process ends.
struct InFlight {
  std::mutex mutex;
  std::condition_variable queued;
  std::map<std::filesystem::path, std::shared_ptr<StatusAsk::Flight>> asks;
  std::deque<Ask> waiting;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

InFlight& in_flight() {
  static auto* shared = new InFlight;
  return *shared;
}

void answer(Ask& ask) {
  Result<protocol::Response> answer = fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES);
  {
    DescriptorTurn turn(TurnFor::keepers);
    if (turn) answer = rpc(ask.state_dir, ask.id, protocol::op::Status{});
  }
  {
    // Later lists ask anew.
    auto& shared = in_flight();
    std::lock_guard lock(shared.mutex);
    shared.asks.erase(ask.key);
  }
  ask.flight->answer_with(std::move(answer));
}

void take_asks() {
  auto& shared = in_flight();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    ++shared.idle;
    const bool got =
        shared.queued.wait_for(lock, ASKER_IDLE, [&] { return !shared.waiting.empty(); });
    --shared.idle;
    if (!got) break;
    Ask ask = std::move(shared.waiting.front());
    shared.waiting.pop_front();
    lock.unlock();
    answer(ask);
    lock.lock();
  }
  --shared.threads;
}

}  // namespace

std::size_t status_ask_threads() {
  static const std::size_t threads = connection_limits_of_this_process().keeper_turns;
  return threads;
}

Result<protocol::Response> StatusAsk::wait() const {
  std::unique_lock lock(flight_->mutex);
  flight_->answered.wait(lock, service_stop(), [&] { return flight_->answer.has_value(); });
  if (!flight_->answer) return fail("service stopping");
  return *flight_->answer;
}

StatusAsk ask_status(const std::filesystem::path& state_dir, const std::string& id) {
  const auto key = state_dir / id;
  auto& shared = in_flight();
  std::lock_guard lock(shared.mutex);
  if (auto found = shared.asks.find(key); found != shared.asks.end()) {
    return StatusAsk(found->second);
  }
  auto flight = std::make_shared<StatusAsk::Flight>();
  // Each waiting ask has a thread coming for it, up to the bound.
  if (shared.idle <= shared.waiting.size() && shared.threads < status_ask_threads()) {
    try {
      std::thread(take_asks).detach();
      ++shared.threads;
    } catch (const std::system_error&) {
      // The threads there are take it in turn; with none, no keeper is asked.
      if (shared.threads == 0) {
        flight->answer_with(fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES));
        return StatusAsk(flight);
      }
    }
  }
  shared.waiting.push_back({state_dir, id, flight, key});
  shared.asks.emplace(key, flight);
  shared.queued.notify_one();
  return StatusAsk(flight);
}

}  // namespace qel::desktop
