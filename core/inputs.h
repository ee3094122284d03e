#pragma once
// Lease-free sends: a repeated (source, id) with the same content is acknowledged without
// writing again, a reused id with other content is refused, and a send not typed by a person
// waits while a person has typed within the quiet time, whether the person typed through a
// human send or through the typing lease. Also which view has the focus, which decides whose
// terminal size the session follows.
//
// One send goes: valid; decide; on Go write the bytes, then written. An input under the lease
// goes: write the bytes, then typed. Times are keeper milliseconds.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::core {

enum class DecisionKind { Go, Duplicate, Conflict, Wait };

struct Decision {
  DecisionKind kind = DecisionKind::Go;
  std::uint64_t retry_after_ms = 0;  // only for Wait: 1 to kQuietMs

  static Decision go() { return {DecisionKind::Go, 0}; }
  static Decision duplicate() { return {DecisionKind::Duplicate, 0}; }
  static Decision conflict() { return {DecisionKind::Conflict, 0}; }
  static Decision wait(std::uint64_t ms) { return {DecisionKind::Wait, ms}; }
  friend bool operator==(const Decision&, const Decision&) = default;
};

class Inputs {
 public:
  static constexpr std::uint64_t kQuietMs = 3'000;
  static constexpr std::size_t kRememberedSends = 256;

  // The source is a view id and the id is 1 to 64 bytes of 0x21 to 0x7E.
  static bool valid(std::string_view source, std::string_view id);
  // SipHash-1-3 with the all-zero key over: human as one byte (1 or 0), the data length as a
  // 64-bit little-endian integer, the data.
  static std::uint64_t fingerprint(bool human, std::span<const std::uint8_t> data);

  Decision decide(std::string_view source, std::string_view id, bool human,
                  std::span<const std::uint8_t> data, std::uint64_t now_ms) const;
  // Records a delivered send; a human one starts the quiet time and takes the focus.
  void written(std::string_view source, std::string_view id, bool human,
               std::span<const std::uint8_t> data, std::uint64_t now_ms);
  // A person's keystrokes delivered under the typing lease: they start the quiet time as a
  // human send does (a program's send would otherwise land inside the person's word), and
  // are never held by it. The focus stays where it is.
  void typed(std::uint64_t now_ms) { last_human_ms_ = now_ms; }

  void focus(std::string_view source) { focus_ = std::string(source); }
  const std::optional<std::string>& active() const { return focus_; }
  // True when no view has the focus or the source is the focused view.
  bool may_resize(std::string_view source) const { return !focus_ || *focus_ == source; }

  std::optional<std::uint64_t> last_human_ms() const { return last_human_ms_; }

 private:
  struct Sent {
    std::string source;
    std::string id;
    std::uint64_t fingerprint = 0;
  };

  std::optional<std::uint64_t> last_human_ms_;
  std::deque<Sent> sent_;
  std::optional<std::string> focus_;
};

}  // namespace qel::core
