/*
 * Decides who may type into a session and which numbered inputs are admitted. Calls made for a
 * holder pass check() first, so a stale generation changes nothing; acquire() and accept_handoff()
 * need none, and the latter ends in the former, which resets the input state. prepare() records an
 * input before its bytes go out, and written() or withdraw() settles it. Nothing here locks, so
 * threads sharing an object must take turns.
 */
#include "core/controller.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace qel::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Error error(std::string_view text) { return fail(std::string(text)); }

// The ticket is a secret: no early exit that would tell how much of a guess was right.
bool same_ticket(std::string_view stored, std::string_view given) {
  return stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

}  // namespace

Status Controller::check(std::uint64_t generation) const {
  if (controlled_ && generation == generation_) return {};
  return error(kStaleGeneration);
}

// Both refusals come before the first change, so a refused call leaves the lease as it was. The
// generation stops at its maximum because wrapping would make old numbers valid again.
Result<std::uint64_t> Controller::acquire(bool takeover) {
  if (controlled_ && !takeover) return error(kAlreadyControlled);
  if (generation_ == kMax) return error(kGenerationExhausted);
  ++generation_;
  handoff_.reset();
  controlled_ = true;
  last_sequence_ = 0;
  window_.clear();
  window_bytes_ = 0;
  pending_ = false;
  return generation_;
}

Status Controller::release(std::uint64_t generation) {
  QEL_TRY(check(generation));
  controlled_ = false;
  handoff_.reset();
  return {};
}

Status Controller::offer_handoff(std::uint64_t generation, std::string ticket,
                                 std::uint64_t now_seconds) {
  QEL_TRY(check(generation));
  // Compared by subtraction so the sum cannot overflow. A ticket offered at 1000 expires at 1120,
  // and a redemption at 1120 is already too late.
  const std::uint64_t expiry =
      now_seconds > kMax - kHandoffSeconds ? kMax : now_seconds + kHandoffSeconds;
  handoff_ = Handoff{std::move(ticket), expiry};
  return {};
}

Result<std::uint64_t> Controller::accept_handoff(std::string_view ticket,
                                                 std::uint64_t now_seconds) {
  if (!handoff_) return error(kHandoffUnavailable);
  if (now_seconds >= handoff_->expiry) {
    handoff_.reset();
    return error(kHandoffExpired);
  }
  if (!same_ticket(handoff_->ticket, ticket)) return error(kHandoffUnavailable);
  return acquire(true);
}

Status Controller::cancel_handoff(std::uint64_t generation) {
  QEL_TRY(check(generation));
  handoff_.reset();
  return {};
}

// With 5 as the last sequence, 6 is admitted, 5 with the same bytes is a repeat, and 5 with other
// bytes, 7 or 0 is out of order. A repeat already dropped from the window is out of order too.
Result<bool> Controller::prepare(std::uint64_t generation, std::uint64_t sequence,
                                 std::span<const std::uint8_t> data) {
  QEL_TRY(check(generation));
  if (pending_) return error(kInputOutcomeUnknown);
  if (sequence != 0 && sequence <= last_sequence_) {
    const bool repeated = std::any_of(window_.begin(), window_.end(), [&](const Admitted& a) {
      return a.sequence == sequence &&
             std::equal(a.data.begin(), a.data.end(), data.begin(), data.end());
    });
    if (repeated) return true;
    return error(kOutOfOrder);
  }
  if (last_sequence_ == kMax) return error(kSequenceExhausted);
  if (sequence != last_sequence_ + 1) return error(kOutOfOrder);

  last_sequence_ = sequence;
  window_.push_back(Admitted{sequence, std::vector<std::uint8_t>(data.begin(), data.end())});
  window_bytes_ += data.size();
  // Drops the oldest first. An emptied window counts zero bytes, so the loop ends before front()
  // could fail.
  while (window_.size() > kWindowEntries || window_bytes_ > kWindowBytes) {
    window_bytes_ -= window_.front().data.size();
    window_.pop_front();
  }
  pending_ = true;
  return false;
}

void Controller::written() { pending_ = false; }

// Takes back the newest entry: after 6 is withdrawn the last sequence is 5 again. Older entries
// that prepare() dropped to make room do not return.
void Controller::withdraw() {
  if (!pending_) return;
  pending_ = false;
  if (window_.empty() || window_.back().sequence != last_sequence_) return;
  window_bytes_ -= window_.back().data.size();
  window_.pop_back();
  last_sequence_ -= 1;
}

std::vector<std::uint64_t> Controller::window_sequences() const {
  std::vector<std::uint64_t> sequences;
  for (const auto& admitted : window_) sequences.push_back(admitted.sequence);
  return sequences;
}

}  // namespace qel::core
