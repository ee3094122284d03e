/*
 * Binds protocol structs to their JSON keys through specializations of Record and Tagged, which
 * generic code looks up by type. A walk hands fields a visitor and an object, and the visitor is
 * called with each key and a reference to its member, so the same list can serve filling a value
 * and printing it. For a union, Tagged supplies the key that holds the tag and, by alternative
 * index, the tag's text. Renaming a key or a tag here therefore changes the JSON itself.
 */
#pragma once
// The JSON shape of every protocol message: record names, fields in declared order, and the
// tags of the two unions. The reader, the writer and the diagnostic rendering all walk these.

#include <array>
#include <string_view>

#include "protocol/strict_json.h"
#include "protocol/types.h"

namespace qel::protocol::json {

// The variadic part is the body of fields, one visit call per member, and the writer and the
// renderer emit members in the order of these calls. Self is deduced, so it is const when a
// finished value is walked. Both parameters may go unused because some records have no members.
// The name is the label the renderer prints; the writer does not emit it.
#define QEL_RECORD(Type, Name, ...)                                                  \
  template <>                                                                        \
  struct Record<Type> {                                                              \
    static constexpr std::string_view name = Name;                                   \
    template <class Visit, class Self>                                               \
    static void fields([[maybe_unused]] Visit& visit, [[maybe_unused]] Self& self) { \
      __VA_ARGS__                                                                    \
    }                                                                                \
  };

// Nothing after the last comma leaves fields with an empty body; inside a union such a record is
// written as its tag alone, {"type":"status"}. Where a field is marked omit_when_absent, the
// writer drops the key of an empty optional, while an unmarked empty optional is written as null.
QEL_RECORD(op::Status, "Status", )
QEL_RECORD(op::Screen, "Screen", )
QEL_RECORD(op::Read, "Read", visit("after", self.after);)
QEL_RECORD(op::ReadFrame, "ReadFrame", visit("after", self.after);)
QEL_RECORD(op::ReadFrames, "ReadFrames", visit("after", self.after);
           visit("max_bytes", self.max_bytes); visit("wait_ms", self.wait_ms, omit_when_absent);)
QEL_RECORD(op::Acquire, "Acquire", visit("takeover", self.takeover);)
QEL_RECORD(op::Input, "Input", visit("generation", self.generation);
           visit("sequence", self.sequence); visit("data", self.data);)
QEL_RECORD(op::Resize, "Resize", visit("generation", self.generation); visit("cols", self.cols);
           visit("rows", self.rows);)
QEL_RECORD(op::Release, "Release", visit("generation", self.generation);)
QEL_RECORD(op::OfferHandoff, "OfferHandoff", visit("generation", self.generation);)
QEL_RECORD(op::AcceptHandoff, "AcceptHandoff", visit("ticket", self.ticket);)
QEL_RECORD(op::CancelHandoff, "CancelHandoff", visit("generation", self.generation);)
QEL_RECORD(op::CheckControl, "CheckControl", visit("generation", self.generation);)
QEL_RECORD(op::Stop, "Stop", )
QEL_RECORD(op::Hello, "Hello", visit("view", self.view); visit("label", self.label);
           visit("kind", self.kind);)
QEL_RECORD(op::Subscribe, "Subscribe", visit("after", self.after);)
QEL_RECORD(op::AcquireAs, "AcquireAs", visit("view", self.view); visit("takeover", self.takeover);)
QEL_RECORD(op::Send, "Send", visit("source", self.source); visit("id", self.id);
           visit("human", self.human); visit("data", self.data);)
QEL_RECORD(op::Focus, "Focus", visit("source", self.source);)
QEL_RECORD(op::ResizeAs, "ResizeAs", visit("source", self.source); visit("cols", self.cols);
           visit("rows", self.rows);)

QEL_RECORD(Request, "Request", visit("version", self.version); visit("operation", self.operation);)

QEL_RECORD(PresenceView, "PresenceView", visit("view", self.view); visit("label", self.label);
           visit("kind", self.kind); visit("age_ms", self.age_ms);)

QEL_RECORD(response::Presence, "Presence", visit("views", self.views);
           visit("controller", self.controller); visit("controller_known", self.controller_known);
           visit("controller_idle_ms", self.controller_idle_ms);)
QEL_RECORD(response::Screen, "Screen", visit("cols", self.cols); visit("rows", self.rows);
           visit("lines", self.lines); visit("cursor_col", self.cursor_col);
           visit("cursor_row", self.cursor_row); visit("exited", self.exited);)
QEL_RECORD(response::Status, "Status", visit("version", self.version);
           visit("session", self.session); visit("pid", self.pid); visit("exited", self.exited);)
QEL_RECORD(response::Output, "Output", visit("start", self.start); visit("next", self.next);
           visit("gap", self.gap); visit("data", self.data); visit("exited", self.exited);)
QEL_RECORD(response::Frame, "Frame", visit("start", self.start); visit("next", self.next);
           visit("gap", self.gap); visit("data", self.data); visit("exited", self.exited);
           visit("cols", self.cols); visit("rows", self.rows);
           visit("geometry_epoch", self.geometry_epoch); visit("incarnation", self.incarnation);)
QEL_RECORD(response::Handoff, "Handoff", visit("ticket", self.ticket);
           visit("expires_in", self.expires_in);)
QEL_RECORD(response::Lease, "Lease", visit("generation", self.generation);)
QEL_RECORD(response::Ack, "Ack", visit("duplicate", self.duplicate);)
QEL_RECORD(response::Wait, "Wait", visit("retry_after_ms", self.retry_after_ms);)
QEL_RECORD(response::Resized, "Resized", visit("applied", self.applied);
           visit("follows", self.follows);)
QEL_RECORD(response::Error, "Error", visit("message", self.message);)

#undef QEL_RECORD

template <>
struct Tagged<Operation> {
  static constexpr std::string_view name = "Operation";
  // The tag shares one object with the alternative's own fields, so no operation record may have a
  // field called type: the key would appear twice, and find_tag refuses a duplicate. A release of
  // generation 7 is written as {"type":"release","generation":7}.
  static constexpr std::string_view key = "type";
  // The writer picks the tag with the variant's index, so the order must be that of the
  // alternatives in Operation: index 3 gives "read_frame" and index 19 "resize_as". A new
  // operation goes at the same position in both lists.
  static constexpr std::array<std::string_view, 20> tags = {
      "status",         "screen",         "read",          "read_frame", "read_frames",
      "acquire",        "input",          "resize",        "release",    "offer_handoff",
      "accept_handoff", "cancel_handoff", "check_control", "stop",       "hello",
      "subscribe",      "acquire_as",     "send",          "focus",      "resize_as"};
  // Compares the counts only; two tags in swapped places still compile.
  static_assert(tags.size() == std::variant_size_v<Operation>);
};

// A response is the tagged object itself, whereas an operation sits inside a Request beside its
// version. The tags "status" and "screen" occur in both unions with different fields, so a tag has
// meaning only together with the union being read.
template <>
struct Tagged<Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view key = "type";
  // Follows the order of the alternatives in Response, from index 0 for "presence" to index 10 for
  // "error".
  static constexpr std::array<std::string_view, 11> tags = {
      "presence", "screen", "status", "output",  "frame", "handoff",
      "lease",    "ack",    "wait",   "resized", "error"};
  static_assert(tags.size() == std::variant_size_v<Response>);
};

}  // namespace qel::protocol::json
