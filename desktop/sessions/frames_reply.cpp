/*
 * Builds the JSON text that answers a request for frames. When another answer stands in for the
 * frames, body() re-encodes that one; otherwise it reserves one string and has write_frame append
 * each frame to it in turn.
 */
#include "desktop/sessions/frames_reply.h"

#include <nlohmann/json.hpp>

#include "desktop/text/file_drop_base64.h"
#include "protocol/codec.h"
#include "protocol/json_writer.h"

namespace qel::desktop {
namespace {

// `out` must be the writer built over `text`: the Base64 goes straight into `text` between two raw
// pieces, so both have to append to the same string in call order.
void write_frame(protocol::json::Writer& out, std::string& text,
                 const protocol::response::Frame& frame) {
  out.raw(R"({"cols":)");
  out.number(frame.cols);
  out.raw(R"(,"data_b64":")");
  append_base64(text, std::string_view(reinterpret_cast<const char*>(frame.data.data()),
                                       frame.data.size()));
  out.raw(R"(","exited":)");
  out.boolean(frame.exited);
  out.raw(R"(,"gap":)");
  out.boolean(frame.gap);
  out.raw(R"(,"geometry_epoch":)");
  out.number(frame.geometry_epoch);
  out.raw(R"(,"incarnation":)");
  out.string(frame.incarnation);
  out.raw(R"(,"next":)");
  out.number(frame.next);
  out.raw(R"(,"rows":)");
  out.number(frame.rows);
  out.raw(R"(,"start":)");
  out.number(frame.start);
  out.raw(R"(,"type":"frame"})");
}

}  // namespace

bool FramesReply::nothing_new() const {
  return !instead && frames.size() == 1 && frames[0].data.empty() && !frames[0].gap &&
         !frames[0].exited;
}

std::string FramesReply::body() const {
  if (instead) {
    return nlohmann::json::parse(protocol::encode(*instead))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::size_t size = 32;
  // An estimate that saves regrowth, not a limit: 4 data bytes count as 4 / 3 * 4 + 4 = 8 Base64
  // characters, and 256 covers keys and numbers.
  for (const auto& frame : frames) size += 256 + frame.incarnation.size() + frame.data.size() / 3 * 4 + 4;
  std::string text;
  text.reserve(size);
  protocol::json::Writer out(text);
  out.raw(R"({"frames":[)");
  bool first = true;
  for (const auto& frame : frames) {
    if (!first) out.raw(',');
    first = false;
    write_frame(out, text, frame);
  }
  out.raw(R"(],"type":"frames"})");
  return text;
}

}  // namespace qel::desktop
