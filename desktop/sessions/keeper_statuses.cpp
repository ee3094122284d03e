#include "desktop/sessions/keeper_statuses.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// A keeper's ask in flight (none once it is answered) and the last answer it gave.
struct Keeper {
  std::shared_ptr<StatusAsk::Flight> flight;
  std::optional<Result<protocol::Response>> last;
};

// The keepers by socket path, the asks that wait for a thread, in the order they came, and the
// threads that take them. Never destroyed: an ask left behind by the stop may still finish while
// the process ends.
struct InFlight {
  std::mutex mutex;
  std::condition_variable queued;
  std::map<std::filesystem::path, Keeper> keepers;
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
    // Later lists ask anew. An answer that says nothing of the keeper is not its last.
    auto& shared = in_flight();
    std::lock_guard lock(shared.mutex);
    if (auto found = shared.keepers.find(ask.key);
        found != shared.keepers.end() && found->second.flight == ask.flight) {
      found->second.flight.reset();
      if (answer || !unreached_for_want_of_resources(answer.error())) found->second.last = answer;
    }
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

Result<protocol::Response> StatusAsk::answer_or_last() const {
  {
    std::lock_guard lock(flight_->mutex);
    if (flight_->answer) return *flight_->answer;
  }
  if (last_) return *last_;
  return wait();
}

std::size_t lists_waiting_at_most() {
  static const std::size_t lists =
      std::max<std::size_t>(1, connection_limits_of_this_process().connections_below / 2);
  return lists;
}

namespace {
std::atomic<std::size_t> lists_waiting{0};
}  // namespace

ListPlace::ListPlace() {
  std::size_t waiting = lists_waiting.load();
  while (waiting < lists_waiting_at_most() &&
         !lists_waiting.compare_exchange_weak(waiting, waiting + 1)) {
  }
  held_ = waiting < lists_waiting_at_most();
}

ListPlace::~ListPlace() {
  if (held_) lists_waiting.fetch_sub(1);
}

StatusAsk ask_status(const std::filesystem::path& state_dir, const std::string& id) {
  const auto key = state_dir / id;
  auto& shared = in_flight();
  std::lock_guard lock(shared.mutex);
  Keeper& keeper = shared.keepers[key];
  if (keeper.flight) {
    StatusAsk joined(keeper.flight);
    joined.last_ = keeper.last;
    return joined;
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
  keeper.flight = flight;
  shared.queued.notify_one();
  StatusAsk asked(flight);
  asked.last_ = keeper.last;
  return asked;
}

void forget_keepers_but(const std::filesystem::path& state_dir,
                        const std::vector<std::string>& ids) {
  const std::set<std::string> listed(ids.begin(), ids.end());
  const auto folder = (state_dir / "keeper").parent_path();  // as a keeper's key names it
  auto& shared = in_flight();
  std::lock_guard lock(shared.mutex);
  for (auto it = shared.keepers.begin(); it != shared.keepers.end();) {
    const bool other = it->first.parent_path() == folder && !it->second.flight &&
                       !listed.contains(it->first.filename().string());
    it = other ? shared.keepers.erase(it) : std::next(it);
  }
}

}  // namespace qel::desktop
