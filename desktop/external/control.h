#pragma once
// Typing control of external sessions: per (host id, session id), the one view that may type,
// shared by the stream bridge and the poll views. A view takes control (or takes it over from
// another), has its input admitted while it holds it, and releases it; a holder idle for 300 s
// or more loses it at the next operation. The generation grows by one each time control is
// established or moves to another view, never otherwise. In memory only; entries are never
// removed. One lock over the map, held only inside each call: callers may hold a view's own
// lock, never the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qel::desktop::control {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds IDLE_EXPIRY{300};

enum class Refusal { OtherTyping, Observing };

// "another view is typing in this session; take over to type here" or
// "observing: take control to type into this session".
std::string_view reason(Refusal refusal);

struct Grant {
  std::optional<std::string> holder;
  std::chrono::steady_clock::time_point since;
  std::uint64_t generation = 0;
};

class Grants {
 public:
  explicit Grants(Clock clock = [] { return std::chrono::steady_clock::now(); });
  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

  // The generation, or OtherTyping when another view holds control and `takeover` is false.
  std::variant<std::uint64_t, Refusal> take(const std::string& host, const std::string& session,
                                            const std::string& view, bool takeover);
  // Nothing when `view` holds control (its time refreshed), else Observing.
  std::optional<Refusal> admit(const std::string& host, const std::string& session,
                               const std::string& view);
  void release(const std::string& host, const std::string& session, const std::string& view);

  // A copy of an entry, for tests and diagnostics.
  std::optional<Grant> peek(const std::string& host, const std::string& session);

 private:
  // Locks, creates the entry when missing, clears an expired holder, then applies `apply`.
  template <class Apply>
  auto with(const std::string& host, const std::string& session, Apply&& apply);

  Clock clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Grant> grants_;
};

}  // namespace qel::desktop::control
