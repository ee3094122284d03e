// Client frames as the connection sees them: whole messages across any split, control frames,
// and the frames no client may send.
#include "desktop/http/websocket_frames.h"

#include <gtest/gtest.h>

namespace qel::desktop {
namespace {

using Kind = ClientFrameEvent::Kind;

// The client frame is built by hand: the first byte as given (final bit and opcode), a length byte
// with the mask bit 0x80 set, the key, then each payload byte XORed with key byte i % 4. From 126
// bytes on, the length follows in two bytes, high one first: 300 gives 0xFE, 0x01, 0x2C. There is
// no 64-bit form, so payloads must stay below 65,536 bytes.
std::string masked(std::uint8_t first, const std::string& payload, std::string mask = "abcd") {
  std::string frame(1, static_cast<char>(first));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame += mask;
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST(WebSocketFrames, GivesWholeMessagesAndControlFramesAcrossEverySplit) {
  std::string big(300, 'y');
  // Seven frames give six events: 0x02 opens a binary message without the final bit, a pong comes
  // between, and 0x80 ends it, so "par" and "t" arrive as one "part" after the pong.
  std::string stream = masked(0x81, "hello") + masked(0x89, "p") + masked(0x02, "par") +
                       masked(0x8A, "") + masked(0x80, "t") + masked(0x81, big) +
                       masked(0x88, std::string("\x03\xe8", 2));
  // Splits at 0 and at the full size make one part empty, so adding nothing is covered too.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    ClientFrameReader reader;
    std::vector<ClientFrameEvent> events;
    for (auto part : {stream.substr(0, split), stream.substr(split)}) {
      reader.add(part);
      // Drained after each part: an incomplete frame must give none and then resume once the rest
      // is added.
      for (auto event = reader.next(); event.kind != Kind::none; event = reader.next()) {
        events.push_back(event);
      }
    }
    ASSERT_EQ(events.size(), 6u) << split;
    EXPECT_EQ(events[0].kind, Kind::message);
    EXPECT_EQ(events[0].payload, "hello");
    EXPECT_EQ(events[1].kind, Kind::ping);
    EXPECT_EQ(events[1].payload, "p");
    EXPECT_EQ(events[2].kind, Kind::pong) << "a control frame inside a fragmented message";
    EXPECT_EQ(events[3].payload, "part");
    EXPECT_TRUE(events[3].binary);
    EXPECT_EQ(events[4].payload, big);
    EXPECT_FALSE(events[4].binary);
    EXPECT_EQ(events[5].kind, Kind::close);
  }
}

TEST(WebSocketFrames, RefusesWhatNoClientMaySend) {
  struct Case {
    const char* what;
    std::string bytes;
    Kind expected;
  } cases[] = {
      {"unmasked", std::string("\x81\x01x", 3), Kind::violation},
      {"reserved bit", masked(0xC1, "x"), Kind::violation},
      {"unknown opcode", masked(0x83, "x"), Kind::violation},
      {"continuation first", masked(0x80, "x"), Kind::violation},
      {"new message inside one", masked(0x01, "a") + masked(0x81, "b"), Kind::violation},
      {"fragmented ping", masked(0x09, "x"), Kind::violation},
      {"long ping", masked(0x89, std::string(126, 'x')), Kind::violation},
      {"one-byte close", masked(0x88, "x"), Kind::violation},
      {"invalid UTF-8 text", masked(0x81, "\xff"), Kind::violation},
      {"over the limit", masked(0x81, std::string(17, 'x')), Kind::too_long},
      {"over the limit in pieces", masked(0x01, std::string(10, 'x')) + masked(0x80, "1234567"),
       Kind::too_long},
      // Refused from its length alone: the bytes are never waited for.
      {"length with the top bit", std::string("\x81\xff\x80\0\0\0\0\0\0\0abcd", 14),
       Kind::violation},
      {"declared 64 KiB", std::string("\x81\xfe\xff\xff", 4) + "abcd", Kind::too_long},
  };
  // With a limit of 16, the 17-byte message is one over, and so are the pieces of 10 and 7 bytes
  // together, though neither is alone.
  for (const auto& test : cases) {
    ClientFrameReader reader(16);
    reader.add(test.bytes);
    auto event = reader.next();
    while (event.kind == Kind::message) event = reader.next();
    EXPECT_EQ(event.kind, test.expected) << test.what;
    // This frame is valid by itself, so only the earlier refusal can keep it from being reported.
    reader.add(masked(0x81, "after"));
    EXPECT_EQ(reader.next().kind, Kind::none) << test.what << ": nothing after a refusal";
  }
}

TEST(WebSocketFrames, ServerFramesCarryTheirLengthUnmasked) {
  EXPECT_EQ(server_frame(1, "hi"), std::string("\x81\x02hi", 4));
  // 200 is 0x00C8, written in two bytes after the marker 126; below, 70,000 is 0x11170 and needs
  // eight bytes after 127. Only the headers are compared.
  EXPECT_EQ(server_frame(1, std::string(200, 'x')).substr(0, 4),
            std::string("\x81\x7e\x00\xc8", 4));
  EXPECT_EQ(server_frame(2, std::string(70'000, 'x')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // Code 0 means a close without a body. Code 1000 is 0x03E8, so with "ok" the body is 4 bytes.
  EXPECT_EQ(server_close_frame(0, ""), std::string("\x88\x00", 2));
  EXPECT_EQ(server_close_frame(1000, "ok"), std::string("\x88\x04\x03\xe8ok", 6));
}

}  // namespace
}  // namespace qel::desktop
