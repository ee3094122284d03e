#include "desktop/sessions/keeper_statuses.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// The asks in flight by socket path; an ask leaves once it is answered. Never destroyed: an ask
// left behind by the stop may still finish while the process ends.
struct InFlight {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<StatusAsk::Flight>> asks;
};

InFlight& in_flight() {
  static auto* shared = new InFlight;
  return *shared;
}

void fly(std::filesystem::path state_dir, std::string id, std::shared_ptr<StatusAsk::Flight> flight,
         std::filesystem::path key) {
  Result<protocol::Response> answer = fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES);
  {
    DescriptorTurn turn(TurnFor::keepers);
    if (turn) answer = rpc(state_dir, id, protocol::op::Status{});
  }
  {
    // Later lists ask anew.
    auto& shared = in_flight();
    std::lock_guard lock(shared.mutex);
    shared.asks.erase(key);
  }
  flight->answer_with(std::move(answer));
}

}  // namespace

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
  try {
    std::thread(fly, state_dir, id, flight, key).detach();
  } catch (const std::system_error&) {
    flight->answer_with(fail(KEEPER_UNREACHED_FOR_WANT_OF_RESOURCES));
    return StatusAsk(flight);
  }
  shared.asks.emplace(key, flight);
  return StatusAsk(flight);
}

}  // namespace qel::desktop
