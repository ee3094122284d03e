/*
 * Decides whether a send may be written now and remembers the sends that were. decide only reads
 * the state; written adds the record by which a later decide recognises a repeat, and for a human
 * send also moves the quiet time and the focus.
 */
#include "core/inputs.h"

#include <algorithm>
#include <array>

#include "core/siphash.h"
#include "core/view_id.h"

namespace qel::core {

bool Inputs::valid(std::string_view source, std::string_view id) {
  if (!valid_view_id(source)) return false;
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::uint64_t Inputs::fingerprint(bool human, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 9> prefix{};
  prefix[0] = human ? 1 : 0;
  // The length fills prefix[1] to prefix[8], low byte first: 258 gives 2, 1 and then zeros.
  std::uint64_t length = data.size();
  for (std::size_t i = 1; i < prefix.size(); ++i, length >>= 8) {
    prefix[i] = static_cast<std::uint8_t>(length & 0xFF);
  }
  SipHash13 hash;
  hash.update(prefix);
  hash.update(data);
  return hash.finish();
}

Decision Inputs::decide(std::string_view source, std::string_view id, bool human,
                        std::span<const std::uint8_t> data, std::uint64_t now_ms) const {
  // A known key answers before the quiet time: a retry of a delivered send is acknowledged.
  auto known = std::find_if(sent_.begin(), sent_.end(),
                            [&](const Sent& s) { return s.source == source && s.id == id; });
  if (known != sent_.end()) {
    return known->fingerprint == fingerprint(human, data) ? Decision::duplicate()
                                                          : Decision::conflict();
  }
  if (human || !last_human_ms_) return Decision::go();
  // A clock at or behind the last human input counts as no time passed, since the unsigned
  // subtraction would wrap. Input at 1000 and now at 2500 leave 1500 to wait.
  const std::uint64_t elapsed = now_ms > *last_human_ms_ ? now_ms - *last_human_ms_ : 0;
  if (elapsed >= kQuietMs) return Decision::go();
  return Decision::wait(kQuietMs - elapsed);
}

void Inputs::written(std::string_view source, std::string_view id, bool human,
                     std::span<const std::uint8_t> data, std::uint64_t now_ms) {
  // Once 256 later sends have pushed a record out, decide no longer recognises its key.
  sent_.push_back(Sent{std::string(source), std::string(id), fingerprint(human, data)});
  while (sent_.size() > kRememberedSends) sent_.pop_front();
  if (human) {
    last_human_ms_ = now_ms;
    focus_ = std::string(source);
  }
}

}  // namespace qel::core
