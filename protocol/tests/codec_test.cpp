/*
 * Checks the JSON codec for requests, operations and responses through tables of short examples.
 * Texts that must be refused go through expect_refusals, which decodes them, cuts the position off
 * the message and compares the rest word for word, so a change of wording in the decoder shows up
 * here. Accepted texts are compared as decoded values, and encoded values as exact strings. The
 * round trip test joins both directions and takes an operation alone as well as wrapped in a
 * Request.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::protocol {
namespace {

// Pairs a text to decode with the message it must bring. Both are borrowed pointers, so a case
// built from a std::string works only while that string lives; a temporary inside the braces of a
// call lasts until the call has finished.
struct Refusal {
  const char* json;
  const char* message;  // the refusal, before its position
};

// The refusal's text without the trailing " at line L column C".
std::string without_position(const std::string& message) {
  // The last occurrence is taken, because the message can quote input that holds the same words.
  // Without an occurrence rfind gives npos, and substr then returns the whole message.
  return message.substr(0, message.rfind(" at line "));
}

template <class Decode>
void expect_refusals(Decode decode, std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    const auto result = decode(c.json);
    // A fatal assertion in a void helper returns from the helper alone: the remaining cases of
    // this table are skipped, but the calling test goes on. The JSON is printed to tell which case
    // failed.
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(without_position(result.message()), c.message) << c.json;
  }
}

// The tail of the message for an unknown operation tag. It names 20 tags in a fixed order and is
// compared literally, so a new, renamed or moved operation kind needs the same change here.
constexpr const char* kOperationTags =
    "one of `status`, `screen`, `read`, `read_frame`, `read_frames`, `acquire`, `input`, "
    "`resize`, `release`, `offer_handoff`, `accept_handoff`, `cancel_handoff`, "
    "`check_control`, `stop`, `hello`, `subscribe`, `acquire_as`, `send`, `focus`, `resize_as`";

// Covers the outer object: both keys must be there once, no other key is allowed, and nothing but
// white space may follow. The version has to be an integer in 0..65535, so 65536 and -1 are
// refused as values, while "1" is refused as a type.
TEST(DecodeRequest, RefusesWhatBreaksTheConventions) {
  // Kept in a named variable because the table stores its c_str(). The text is the plain operation
  // message: a refusal of the nested operation comes through the request decoder without any
  // addition.
  const std::string unknown_read =
      std::string("unknown variant `Read`, expected ") + kOperationTags;
  expect_refusals(
      decode_request,
      {
          {R"({"version":1,"operation":{"type":"status"},"extra":0})",
           "unknown field `extra`, expected `version` or `operation`"},
          {R"({"version":1,"version":1,"operation":{"type":"status"}})",
           "duplicate field `version`"},
          {R"({"operation":{"type":"status"}})", "missing field `version`"},
          {R"({"version":1})", "missing field `operation`"},
          {R"({"version":65536,"operation":{"type":"status"}})",
           "invalid value: integer `65536`, expected u16"},
          {R"({"version":-1,"operation":{"type":"status"}})",
           "invalid value: integer `-1`, expected u16"},
          {R"({"version":"1","operation":{"type":"status"}})",
           "invalid type: string \"1\", expected u16"},
          {R"({"version":1,"operation":"status"})",
           "invalid type: string \"status\", expected internally tagged enum Operation"},
          {R"({"version":1,"operation":null})",
           "invalid type: null, expected internally tagged enum Operation"},
          {R"([1,{"type":"status"}])", "invalid type: sequence, expected struct Request"},
          {"", "EOF while parsing a value"},
          {R"({"version":1,"operation":{"type":"status"})", "EOF while parsing a value"},
          {R"({"version":1,"operation":{"type":"status"}}x)", "trailing characters"},
          {R"({"version":1,"operation":{"type":"status"}} {})", "trailing characters"},
          {R"({"version":1,"operation":{"type":"Read","after":1}})", unknown_read.c_str()},
      });
}

// Refusals fall into distinct groups: a wrong kind of JSON value is an invalid type, an integer
// outside the field's width is an invalid value, and broken syntax has messages of its own. Tags
// are matched by exact case, so READ is unknown although read exists.
TEST(DecodeOperation, RefusesWhatBreaksTheConventions) {
  // Numbers are judged by how they are written, not by their worth: 1.0 and 1e2 count as floating
  // point even for a u64 field, and -0 is refused because of its sign. Upper bounds are tried one
  // step outside, such as 4294967296 for u32. In [01] the number ends after the leading 0, so the
  // 1 stands where a comma or bracket is due.
  expect_refusals(
      decode_operation,
      {
          // Kinds without fields accept no key but the tag.
          {R"({"type":"status","after":1})", "unknown field `after`, there are no fields"},
          {R"({"type":"screen","x":null})", "unknown field `x`, there are no fields"},
          {R"({"type":"stop","type2":1})", "unknown field `type2`, there are no fields"},
          {R"({"type":"read","after":1,"max_bytes":1})",
           "unknown field `max_bytes`, expected `after`"},
          {R"({"type":"resize","generation":1,"cols":2,"rows":3,"x":4})",
           "unknown field `x`, expected one of `generation`, `cols`, `rows`"},
          // The tag: required, once, a string, one of the tags exactly.
          {R"({"after":1})", "missing field `type`"},
          {R"({})", "missing field `type`"},
          {R"({"type":"read","type":"read","after":1})", "duplicate field `type`"},
          {R"({"after":1,"type":"read","type":"read"})", "duplicate field `type`"},
          {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
          {R"({"type":null})", "invalid type: null, expected variant identifier"},
          {R"({"type":"READ","after":1})",
           (std::string("unknown variant `READ`, expected ") + kOperationTags).c_str()},
          {R"("status")",
           "invalid type: string \"status\", expected internally tagged enum Operation"},
          // Fields: each once, all present, of the right kind and width.
          {R"({"type":"read","after":1,"after":1})", "duplicate field `after`"},
          {R"({"type":"read"})", "missing field `after`"},
          {R"({"type":"read","after":null})", "invalid type: null, expected u64"},
          {R"({"type":"read","after":1.0})", "invalid type: floating point `1.0`, expected u64"},
          {R"({"type":"read","after":1e2})", "invalid type: floating point `1e2`, expected u64"},
          {R"({"type":"read","after":-0})", "invalid value: integer `-0`, expected u64"},
          {R"({"type":"read","after":18446744073709551616})",
           "invalid value: integer `18446744073709551616`, expected u64"},
          {R"({"type":"read","after":"1"})", "invalid type: string \"1\", expected u64"},
          {R"({"type":"read_frames","after":0,"max_bytes":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"type":"resize","generation":1,"cols":65536,"rows":1})",
           "invalid value: integer `65536`, expected u16"},
          {R"({"type":"acquire","takeover":1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"type":"acquire","takeover":"true"})",
           "invalid type: string \"true\", expected a boolean"},
          {R"({"type":"accept_handoff","ticket":5})",
           "invalid type: integer `5`, expected a string"},
          // Byte lists: arrays of numbers 0..255 only.
          {R"({"type":"input","generation":1,"sequence":1,"data":"aGk="})",
           "invalid type: string \"aGk=\", expected a sequence"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1,256]})",
           "invalid value: integer `256`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[-1]})",
           "invalid value: integer `-1`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1.5]})",
           "invalid type: floating point `1.5`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":{}})",
           "invalid type: map, expected a sequence"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1,]})", "trailing comma"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[9,300]})",
           "invalid value: integer `300`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1000]})",
           "invalid value: integer `1000`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[01]})", "expected `,` or `]`"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1e2]})",
           "invalid type: floating point `1e2`, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[null]})",
           "invalid type: null, expected u8"},
          {R"({"type":"input","generation":1,"sequence":1,"data":[1)", "EOF while parsing a value"},
      });
}

// Shows what the decoder must tolerate: the tag after the fields, white space between tokens, and
// optional fields that are missing or null. Because the tag may come last, fields can be met
// before the kind is known.
TEST(DecodeOperation, AcceptsKeysInAnyOrderAndOptionalsNullOrMissing) {
  struct Case {
    const char* json;
    Operation expected;
  };
  const Case cases[] = {
      {R"({"after":7,"type":"read"})", op::Read{7}},
      {R"( { "type" : "read" , "after" : 18446744073709551615 } )",
       op::Read{18446744073709551615u}},
      {R"({"type":"read_frames","after":0})", op::ReadFrames{0, {}, {}}},
      {R"({"type":"read_frames","after":0,"max_bytes":null,"wait_ms":null})",
       op::ReadFrames{0, {}, {}}},
      {R"({"wait_ms":500,"type":"read_frames","max_bytes":0,"after":1})",
       op::ReadFrames{1, 0, 500}},
      {R"({"type":"input","generation":3,"sequence":7,"data":[]})", op::Input{3, 7, {}}},
      {R"({"type":"input","data":[ 0 , 255 ],"sequence":7,"generation":3})",
       op::Input{3, 7, {0, 255}}},
      {R"({"type":"input","generation":3,"sequence":7,"data":[7,10,99,100,200,255,0]})",
       op::Input{3, 7, {7, 10, 99, 100, 200, 255, 0}}},
      {"{\"type\":\"input\",\"generation\":3,\"sequence\":7,\"data\":[\n1,\t22 ,\r\n3]}",
       op::Input{3, 7, {1, 22, 3}}},
      {R"({"type":"resize","generation":1,"cols":0,"rows":65535})", op::Resize{1, 0, 65535}},
      {R"({"type":"send","source":"a\u00e9\ud83d\ude00\n","id":"x","human":false,"data":[1]})",
       op::Send{"a\xC3\xA9\xF0\x9F\x98\x80\n", "x", false, {1}}},
  };
  for (const Case& c : cases) {
    const auto result = decode_operation(c.json);
    ASSERT_TRUE(result.ok()) << c.json << ": " << result.message();
    EXPECT_EQ(*result, c.expected) << c.json;
  }
  // Version 2 decodes as well as 1: the decoder checks the type and range of the number and does
  // not compare it with a supported version.
  const auto request = decode_request(R"({"operation":{"type":"status"},"version":2})");
  ASSERT_TRUE(request.ok()) << request.message();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*request, (Request{2, op::Status{}}));
}

// Whole strings are compared, which fixes the key order, the lack of blanks and the way absent
// optionals are written.
TEST(Encode, WritesCompactJsonInDeclaredOrder) {
  EXPECT_EQ(encode(Request{1, op::Status{}}), R"({"version":1,"operation":{"type":"status"}})");
  // The two optionals differ when absent: max_bytes is written as null, wait_ms is left out
  // altogether. The ReadFrames checks that follow set both of them, then wait_ms alone.
  EXPECT_EQ(encode(Operation{op::ReadFrames{0, {}, {}}}),
            R"({"type":"read_frames","after":0,"max_bytes":null})");
  EXPECT_EQ(encode(Operation{op::ReadFrames{0, 65536, 500}}),
            R"({"type":"read_frames","after":0,"max_bytes":65536,"wait_ms":500})");
  EXPECT_EQ(encode(Operation{op::ReadFrames{0, {}, 500}}),
            R"({"type":"read_frames","after":0,"max_bytes":null,"wait_ms":500})");
  EXPECT_EQ(encode(Operation{op::Input{3, 7, {104, 105}}}),
            R"({"type":"input","generation":3,"sequence":7,"data":[104,105]})");
  EXPECT_EQ(encode(Response{response::Presence{}}),
            R"({"type":"presence","views":[],"controller":null,"controller_known":false,)"
            R"("controller_idle_ms":null})");
  EXPECT_EQ(encode(Response{response::Status{1, "abc", {}, false}}),
            R"({"type":"status","version":1,"session":"abc","pid":null,"exited":false})");
  EXPECT_EQ(encode(Response{response::Ack{false}}), R"({"type":"ack","duplicate":false})");
  // Only what JSON requires is escaped; other characters stay UTF-8.
  EXPECT_EQ(encode(Response{response::Error{"q\"b\\n\n\x01\x7f\xC3\xA9"}}),
            "{\"type\":\"error\",\"message\":\"q\\\"b\\\\n\\n\\u0001\x7f\xC3\xA9\"}");
  // A malformed UTF-8 sequence is written as U+FFFD, so the text stays readable.
  EXPECT_EQ(encode(Response{response::Error{"a\xFF"
                                            "b"}}),
            "{\"type\":\"error\",\"message\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Unknown and duplicate keys are refused here as strictly as in operations, also inside the
// records of the views list. A nested refusal names the nested record's own field: a view without
// age_ms is reported as missing that field, not as a bad views value.
TEST(Decode, ResponsesAreCheckedForTypeAndRangeOnly) {
  expect_refusals(
      decode_response,
      {
          {R"({"type":"lease","generation":1,"duplicate":false})",
           "unknown field `duplicate`, expected `generation`"},
          {R"({"type":"ack","duplicate":false,"duplicate":false})", "duplicate field `duplicate`"},
          {R"({"type":"Ack","duplicate":false})",
           "unknown variant `Ack`, expected one of `presence`, `screen`, `status`, `output`, "
           "`frame`, `handoff`, `lease`, `ack`, `wait`, `resized`, `error`"},
          {R"({"type":7,"duplicate":false})",
           "invalid type: integer `7`, expected variant identifier"},
          {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Response"},
          {R"({"type":"presence","views":[{"view":"v","label":"l","kind":"app"}],)"
           R"("controller_known":true})",
           "missing field `age_ms`"},
          {R"({"type":"presence","views":[{"view":"v","label":"l","kind":"app","age_ms":1,"x":2}],)"
           R"("controller_known":true})",
           "unknown field `x`, expected one of `view`, `label`, `kind`, `age_ms`"},
          {R"({"type":"presence","views":["v"],"controller_known":true})",
           "invalid type: string \"v\", expected struct PresenceView"},
          {R"({"type":"status","version":1,"session":"s","pid":null})", "missing field `exited`"},
          {R"({"type":"error","message":null})", "invalid type: null, expected a string"},
      });
  // An open JSON object that ends in a comma; the cases append cols, data and the closing brace.
  // What stands here is valid, so a refusal comes from the appended values.
  const char* frame_base =
      R"({"type":"frame","start":0,"next":0,"gap":false,"exited":false,"rows":1,)"
      R"("geometry_epoch":0,"incarnation":"i",)";
  expect_refusals(decode_response,
                  {
                      {(std::string(frame_base) + R"("cols":65536,"data":[]})").c_str(),
                       "invalid value: integer `65536`, expected u16"},
                      {(std::string(frame_base) + R"("cols":-1,"data":[]})").c_str(),
                       "invalid value: integer `-1`, expected u16"},
                      {(std::string(frame_base) + R"("cols":1,"data":[256]})").c_str(),
                       "invalid value: integer `256`, expected u8"},
                  });

  // Optional fields missing or null read as absent and are written back as null.
  for (const char* json :
       {R"({"type":"status","version":9,"session":"","exited":true})",
        R"({"exited":true,"pid":null,"session":"","version":9,"type":"status"})"}) {
    // The two texts differ in key order and in leaving pid out or giving it as null, yet both must
    // decode to one value and so encode to one text.
    const auto status = decode_response(json);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(*status, Response(response::Status{9, "", {}, true}));
    EXPECT_EQ(encode(*status),
              R"({"type":"status","version":9,"session":"","pid":null,"exited":true})");
  }
}

// Every kind, with every field set away from its default, survives encoding and decoding.
TEST(RoundTrip, EveryOperationAndResponseKind) {
  // Upper limits such as 18446744073709551615 would expose a field read into too narrow a type,
  // and strings with a quote or a tab have to pass through escaping. ReadFrames appears three
  // times to cover its two optionals apart, including a wait_ms of 0 that must not turn into an
  // absent one.
  const Operation operations[] = {
      op::Status{},
      op::Screen{},
      op::Read{18446744073709551615u},
      op::ReadFrame{2},
      op::ReadFrames{3, {}, {}},
      op::ReadFrames{3, 4294967295u, {}},
      op::ReadFrames{3, {}, 0},
      op::Acquire{true},
      op::Input{4, 5, {0, 9, 10, 99, 100, 255}},
      op::Resize{6, 240, 100},
      op::Release{7},
      op::OfferHandoff{8},
      op::AcceptHandoff{std::string(64, 'A')},
      op::CancelHandoff{9},
      op::CheckControl{10},
      op::Stop{},
      op::Hello{"view-1", "Label \"x\"", "app"},
      op::Subscribe{11},
      op::AcquireAs{"view-2", true},
      op::Send{"src", "id\t1", true, {104, 105}},
      op::Focus{"view-3"},
      op::ResizeAs{"view-4", 65535, 1},
  };
  for (const Operation& operation : operations) {
    const auto decoded = decode_operation(encode(operation));
    ASSERT_TRUE(decoded.ok()) << encode(operation) << ": " << decoded.message();
    EXPECT_EQ(*decoded, operation) << encode(operation);
    const Request request{1, operation};
    const auto decoded_request = decode_request(encode(request));
    ASSERT_TRUE(decoded_request.ok()) << decoded_request.message();
    EXPECT_EQ(*decoded_request, request);
  }
  // Guards the list: 20 kinds, with ReadFrames entered three times, make 22 samples, hence the 2.
  // A kind added to the variant without a sample here breaks the equation, and so does a further
  // sample unless the constant follows.
  EXPECT_EQ(std::size(operations), std::variant_size_v<Operation> + 2);

  // Presence and Resized appear twice so that their optional fields travel both filled and empty.
  // Screen includes an empty line and one with multi-byte characters, and Frame carries an empty
  // data list.
  const Response responses[] = {
      response::Presence{{{"v1", "Phone", "phone", 12}, {"v2", "", "cli", 0}}, "v1", true, 34},
      response::Presence{},
      response::Screen{80, 24, {"$ ls", "", "\xE2\x94\x80 \xC3\xA9"}, 3, 1, true},
      response::Status{1, "0123456789abcdef0123456789abcdef", 4294967295u, true},
      response::Output{5, 7, true, {1, 2}, true},
      response::Frame{9, 9, false, {}, true, 240, 100, 18446744073709551615u, "inc"},
      response::Handoff{std::string(64, 'f'), 120},
      response::Lease{3},
      response::Ack{true},
      response::Wait{3000},
      response::Resized{true, "abc"},
      response::Resized{false, {}},
      response::Error{"session exited"},
  };
  for (const Response& response : responses) {
    const auto decoded = decode_response(encode(response));
    ASSERT_TRUE(decoded.ok()) << encode(response) << ": " << decoded.message();
    EXPECT_EQ(*decoded, response) << encode(response);
  }
}

// The name depends on the alternative that is held and not on field values, so default-built ones
// are enough.
TEST(Tag, NamesEachKind) {
  EXPECT_EQ(tag(Operation{op::ReadFrames{}}), "read_frames");
  EXPECT_EQ(tag(Operation{op::ResizeAs{}}), "resize_as");
  EXPECT_EQ(tag(Response{response::Resized{}}), "resized");
}

}  // namespace
}  // namespace qel::protocol
