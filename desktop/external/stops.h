#pragma once
// Stop requests for sessions of external hosts and their outcome, in memory only: one record
// per (host id, session id), replaced by a later stop of that session, never pruned.
// Records are JSON objects with keys in byte order:
//   {"requested_at":<ms>,"session":<id>,"state":"stopping"}
//   {"owner_state":"exited","requested_at":<ms>,"session":<id>,"state":"stopped"}
//   {"reason":<text>,"requested_at":<ms>,"session":<id>,"state":"still_running"}

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace qel::desktop::external {

class Stops {
 public:
  Stops() = default;
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  std::optional<nlohmann::json> get(const std::string& host, const std::string& session) const;
  void set(const std::string& host, const std::string& session, nlohmann::json record);
  // A record exists and its "state" is "stopping".
  bool stopping(const std::string& host, const std::string& session) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> records_;
};

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t chrono_now();

}  // namespace qel::desktop::external
