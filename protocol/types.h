/*
 * Plain value types with no behaviour beyond memberwise equality. A Request wraps one alternative
 * of the Operation variant, and a reply is one alternative of the Response variant; code picks the
 * alternative out by type, as validate does with std::get_if. Nothing here enforces a limit: the
 * constants are applied by validate, so a struct can hold values that would be refused. The
 * structs are aggregates filled by position, so reordering two fields of the same type changes the
 * meaning of existing brace initialisers without a compile error.
 */
#pragma once
// The wire protocol's message types: every exchange with a keeper is one Request carrying one
// Operation, answered by one Response (a stream of frame responses for subscribe).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::protocol {

// Validate tests for equality, so a lower version is refused just as a higher one is.
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t FRAME_LIMIT = 262'144;
// Counts the bytes of data in one Input or Send; exactly 16,384 still passes.
inline constexpr std::size_t INPUT_LIMIT = 16'384;
// Both maxima are inclusive and the minimum is 1, so 240 by 100 passes while 241 by 100 and 240 by
// 101 fail.
inline constexpr std::uint16_t MAX_COLS = 240;
inline constexpr std::uint16_t MAX_ROWS = 100;

using Bytes = std::vector<std::uint8_t>;

// Operation kinds, in declared order; the tag is the name in lower snake case.
namespace op {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Screen {
  bool operator==(const Screen&) const = default;
};
struct Read {
  std::uint64_t after = 0;
  bool operator==(const Read&) const = default;
};
struct ReadFrame {
  std::uint64_t after = 0;
  bool operator==(const ReadFrame&) const = default;
};
// The optionals keep a value that was left out distinct from an explicit 0. Validate accepts
// either form.
struct ReadFrames {
  std::uint64_t after = 0;
  std::optional<std::uint32_t> max_bytes;
  std::optional<std::uint32_t> wait_ms;
  bool operator==(const ReadFrames&) const = default;
};
struct Acquire {
  bool takeover = false;
  bool operator==(const Acquire&) const = default;
};
// Validate looks only at the size of data; generation and sequence pass through it unchecked. Both
// are 64-bit integers, so swapping them in a brace initialiser still compiles.
struct Input {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  Bytes data;
  bool operator==(const Input&) const = default;
};
// The zero defaults are outside the accepted range, so a Resize must have both cols and rows set
// before it passes validate.
struct Resize {
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Release {
  std::uint64_t generation = 0;
  bool operator==(const Release&) const = default;
};
struct OfferHandoff {
  std::uint64_t generation = 0;
  bool operator==(const OfferHandoff&) const = default;
};
// The ticket must be exactly 64 hexadecimal digits in either case, so the default empty string is
// refused.
struct AcceptHandoff {
  std::string ticket;
  bool operator==(const AcceptHandoff&) const = default;
};
struct CancelHandoff {
  std::uint64_t generation = 0;
  bool operator==(const CancelHandoff&) const = default;
};
struct CheckControl {
  std::uint64_t generation = 0;
  bool operator==(const CheckControl&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
// All three strings may be empty as far as validate is concerned.
struct Hello {
  std::string view;
  std::string label;
  std::string kind;
  bool operator==(const Hello&) const = default;
};
struct Subscribe {
  std::uint64_t after = 0;
  bool operator==(const Subscribe&) const = default;
};
struct AcquireAs {
  std::string view;
  bool takeover = false;
  bool operator==(const AcquireAs&) const = default;
};
// Held to the same INPUT_LIMIT as Input, but identified by strings instead of by generation and
// sequence. Validate does not look at source or id.
struct Send {
  std::string source;
  std::string id;
  bool human = false;
  Bytes data;
  bool operator==(const Send&) const = default;
};
struct Focus {
  std::string source;
  bool operator==(const Focus&) const = default;
};
// Follows the same size rule as Resize, with a source string in place of the generation number.
struct ResizeAs {
  std::string source;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizeAs&) const = default;
};
}  // namespace op

using Operation =
    std::variant<op::Status, op::Screen, op::Read, op::ReadFrame, op::ReadFrames, op::Acquire,
                 op::Input, op::Resize, op::Release, op::OfferHandoff, op::AcceptHandoff,
                 op::CancelHandoff, op::CheckControl, op::Stop, op::Hello, op::Subscribe,
                 op::AcquireAs, op::Send, op::Focus, op::ResizeAs>;

// A default Request carries the current version and op::Status, because a variant starts out as
// its first alternative. Putting another type first in Operation would change that default.
struct Request {
  std::uint16_t version = PROTOCOL_VERSION;
  Operation operation;
  bool operator==(const Request&) const = default;
};

struct PresenceView {
  std::string view;
  std::string label;
  std::string kind;
  std::uint64_t age_ms = 0;
  bool operator==(const PresenceView&) const = default;
};

// Response kinds, in declared order.
namespace response {
// The flag is separate from the optional, so an absent controller with controller_known set
// compares unequal to one with it clear.
struct Presence {
  std::vector<PresenceView> views;
  std::optional<std::string> controller;
  bool controller_known = false;
  std::optional<std::uint64_t> controller_idle_ms;
  bool operator==(const Presence&) const = default;
};
struct Screen {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::vector<std::string> lines;
  std::uint16_t cursor_col = 0;
  std::uint16_t cursor_row = 0;
  bool exited = false;
  bool operator==(const Screen&) const = default;
};
// The version defaults to this build's constant, and an empty pid stays distinct from a pid of 0.
struct Status {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string session;
  std::optional<std::uint32_t> pid;
  bool exited = false;
  bool operator==(const Status&) const = default;
};
struct Output {
  std::uint64_t start = 0;
  std::uint64_t next = 0;
  bool gap = false;
  Bytes data;
  bool exited = false;
  bool operator==(const Output&) const = default;
};
// Repeats the five fields of Output in the same order and adds the size, epoch and incarnation.
// The two types are unrelated to the compiler, so a change to the common fields has to be made in
// both.
struct Frame {
  std::uint64_t start = 0;
  std::uint64_t next = 0;
  bool gap = false;
  Bytes data;
  bool exited = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t geometry_epoch = 0;
  std::string incarnation;
  bool operator==(const Frame&) const = default;
};
struct Handoff {
  std::string ticket;
  std::uint64_t expires_in = 0;
  bool operator==(const Handoff&) const = default;
};
struct Lease {
  std::uint64_t generation = 0;
  bool operator==(const Lease&) const = default;
};
struct Ack {
  bool duplicate = false;
  bool operator==(const Ack&) const = default;
};
struct Wait {
  std::uint64_t retry_after_ms = 0;
  bool operator==(const Wait&) const = default;
};
struct Resized {
  bool applied = false;
  std::optional<std::string> follows;
  bool operator==(const Resized&) const = default;
};
// Failure travels as an ordinary alternative of Response, so a receiver has to check for it before
// expecting the kind it asked for.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace response

using Response =
    std::variant<response::Presence, response::Screen, response::Status, response::Output,
                 response::Frame, response::Handoff, response::Lease, response::Ack,
                 response::Wait, response::Resized, response::Error>;

}  // namespace qel::protocol
