/*
 * Keeps the latest stop record of each session behind one mutex and supplies the time stamp for
 * it. Request handlers and watcher threads share the map, so get returns a copy that stays valid
 * when set replaces the record.
 */
#include "desktop/external/stops.h"

#include <chrono>

namespace qel::desktop::external {

std::optional<nlohmann::json> Stops::get(const std::string& host,
                                         const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find({host, session});
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

void Stops::set(const std::string& host, const std::string& session, nlohmann::json record) {
  // Built before the lock, so the string copies do not lengthen it.
  std::pair<std::string, std::string> key{host, session};
  std::lock_guard lock(mutex_);
  records_.insert_or_assign(std::move(key), std::move(record));
}

bool Stops::stopping(const std::string& host, const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find({host, session});
  if (found == records_.end()) return false;
  auto state = found->second.find("state");
  return state != found->second.end() && *state == "stopping";
}

std::uint64_t chrono_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number in the unsigned type.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qel::desktop::external
