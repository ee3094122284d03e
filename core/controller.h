#pragma once
// Typing control of one session: a lease numbered by a generation, the exactly-once bookkeeping
// of the numbered inputs sent under it, and a short-lived handoff ticket with which the holder
// lets another device take over.
//
// One input goes: prepare; if it returned false (admitted), write the bytes, and only when the
// write succeeded, written (withdraw when nothing of it was written). Until then the lease is
// pending and refuses further input, so an input whose write failed is never retried behind the
// client's back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace qel::core {

inline constexpr std::string_view kStaleGeneration = "stale controller generation";
inline constexpr std::string_view kAlreadyControlled =
    "session already controlled; explicit takeover required";
inline constexpr std::string_view kGenerationExhausted = "generation exhausted";
inline constexpr std::string_view kHandoffUnavailable = "handoff unavailable";
inline constexpr std::string_view kHandoffExpired = "handoff expired";
inline constexpr std::string_view kInputOutcomeUnknown =
    "input outcome unknown; inspect session and explicitly take control again";
inline constexpr std::string_view kSequenceExhausted = "input sequence exhausted";
inline constexpr std::string_view kOutOfOrder = "out-of-order or conflicting input";

// Times given to the handoff calls are whole seconds on the keeper's control clock.
class Controller {
 public:
  static constexpr std::size_t kWindowEntries = 64;
  static constexpr std::size_t kWindowBytes = 262'144;
  static constexpr std::uint64_t kHandoffSeconds = 120;

  // The new generation. Without takeover a held lease refuses (kAlreadyControlled); with it the
  // previous holder's generation becomes stale and its pending state is dropped.
  Result<std::uint64_t> acquire(bool takeover);
  // Success when a lease is held under exactly this generation, else kStaleGeneration.
  Status check(std::uint64_t generation) const;
  // Ends the lease and clears any ticket.
  Status release(std::uint64_t generation);

  // Stores the ticket until now + 120 s, replacing an earlier one.
  Status offer_handoff(std::uint64_t generation, std::string ticket, std::uint64_t now_seconds);
  // Redeems the ticket once: a new generation. At or after its expiry the ticket is cleared
  // (kHandoffExpired); a different ticket leaves it in place (kHandoffUnavailable). Tickets are
  // compared in constant time.
  Result<std::uint64_t> accept_handoff(std::string_view ticket, std::uint64_t now_seconds);
  Status cancel_handoff(std::uint64_t generation);

  // true: already written, acknowledge without writing; false: admitted, write it now.
  Result<bool> prepare(std::uint64_t generation, std::uint64_t sequence,
                       std::span<const std::uint8_t> data);
  // Confirms that the admitted input was written.
  void written();
  // The admitted input was not written after all: it is forgotten, and its sequence may come
  // again.
  void withdraw();

  std::uint64_t generation() const { return generation_; }
  std::uint64_t last_sequence() const { return last_sequence_; }
  bool controlled() const { return controlled_; }
  bool pending() const { return pending_; }
  bool handoff_offered() const { return handoff_.has_value(); }
  // Sequences of the inputs kept for duplicate detection, oldest first.
  std::vector<std::uint64_t> window_sequences() const;
  std::size_t window_bytes() const { return window_bytes_; }

 private:
  struct Admitted {
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> data;
  };
  struct Handoff {
    std::string ticket;
    std::uint64_t expiry = 0;
  };

  std::deque<Admitted> window_;
  std::optional<Handoff> handoff_;
  std::uint64_t generation_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::size_t window_bytes_ = 0;
  bool controlled_ = false;
  bool pending_ = false;
};

}  // namespace qel::core
