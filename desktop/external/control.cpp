/*
 * Tracks which view may type into a session, with one grant per pair of host and session. take,
 * admit and release go through with, which finds or creates the grant under the mutex and clears
 * an idle holder before the caller's lambda runs. peek reads a grant without either step.
 */
#include "desktop/external/control.h"

namespace qel::desktop::control {

std::string_view reason(Refusal refusal) {
  return refusal == Refusal::OtherTyping
             ? "another view is typing in this session; take over to type here"
             : "observing: take control to type into this session";
}

Grants::Grants(Clock clock) : clock_(std::move(clock)) {}

template <class Apply>
auto Grants::with(const std::string& host, const std::string& session, Apply&& apply) {
  const auto now = clock_();
  std::pair<std::string, std::string> key{host, session};
  std::lock_guard lock(mutex_);
  // The first call for a session creates a grant without a holder at generation 0, so the first
  // successful take returns 1.
  auto [entry, created] = grants_.try_emplace(std::move(key), Grant{std::nullopt, now, 0});
  Grant& grant = entry->second;
  // Expiry is applied on access, with no timer, and takes effect at exactly IDLE_EXPIRY. The
  // generation stays until the next take.
  if (grant.holder && now - grant.since >= IDLE_EXPIRY) grant.holder.reset();
  return apply(grant, now);
}

std::variant<std::uint64_t, Refusal> Grants::take(const std::string& host,
                                                  const std::string& session,
                                                  const std::string& view, bool takeover) {
  return with(host, session,
              [&](Grant& grant, auto now) -> std::variant<std::uint64_t, Refusal> {
                // Taking again as the holder renews the idle time but keeps the generation. If A
                // takes (1), A repeats (1) and B takes over (2), then A gets 3 when it takes
                // control back.
                if (grant.holder == view) {
                  grant.since = now;
                  return grant.generation;
                }
                if (grant.holder && !takeover) return Refusal::OtherTyping;
                // Built before it is stored, so a failed allocation leaves the entry as it was.
                std::optional<std::string> holder = view;
                grant.holder = std::move(holder);
                grant.since = now;
                return ++grant.generation;
              });
}

std::optional<Refusal> Grants::admit(const std::string& host, const std::string& session,
                                     const std::string& view) {
  return with(host, session, [&](Grant& grant, auto now) -> std::optional<Refusal> {
    // A session without a holder is refused too: admit never grants control, it only renews the
    // idle time of the view that has it.
    if (grant.holder != view) return Refusal::Observing;
    grant.since = now;
    return std::nullopt;
  });
}

void Grants::release(const std::string& host, const std::string& session,
                     const std::string& view) {
  with(host, session, [&](Grant& grant, auto) {
    // A late release from a view that has lost control leaves the new holder in place.
    if (grant.holder == view) grant.holder.reset();
    return 0;
  });
}

std::optional<Grant> Grants::peek(const std::string& host, const std::string& session) {
  std::lock_guard lock(mutex_);
  auto found = grants_.find({host, session});
  if (found == grants_.end()) return std::nullopt;
  // A copy of the stored grant, which may still name a holder whose idle time has run out.
  return found->second;
}

}  // namespace qel::desktop::control
