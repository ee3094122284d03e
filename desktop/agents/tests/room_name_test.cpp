// The room-name rule at its bounds and with every kind of byte it refuses.
#include "desktop/agents/room_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::desktop {
namespace {

TEST(RoomName, AcceptsLowerCaseLettersDigitsAndHyphensAnywhere) {
  using namespace std::string_literals;
  // Hyphens may lead, trail, double up or stand alone, and both 40-character names sit exactly on
  // the upper length bound.
  for (std::string room : {"a"s, "ops"s, "ops-7"s, "0"s, "-"s, "-ops"s, "ops-"s, "a--b"s,
                           std::string(40, 'z'), std::string(40, '-')}) {
    EXPECT_TRUE(decide::valid_room(room)) << room;
  }
}

TEST(RoomName, RefusesEmptyLongAndForeignBytes) {
  // The 41-letter name is one past that bound. The name with a NUL needs its explicit length of 3:
  // without it the literal would end at the NUL and become "o", which is accepted.
  for (std::string room : {std::string(), std::string(41, 'a'), std::string("Ops"),
                           std::string("ops_7"), std::string("ops.7"), std::string("ops 7"),
                           std::string("ops/7"), std::string("ops\n"), std::string("o\0p", 3),
                           std::string("caf\xc3\xa9"), std::string("\xef\xbd\x81")}) {
    EXPECT_FALSE(decide::valid_room(room)) << room;
  }
}

TEST(RoomName, EveryByteOutsideTheSetIsRefusedOnItsOwnAndInsideAName) {
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    // Where char is signed, bytes from 128 up turn negative here and fall outside both ranges, so
    // they count as refused.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    EXPECT_EQ(decide::valid_room(std::string(1, c)), allowed) << byte;
    EXPECT_EQ(decide::valid_room("ops" + std::string(1, c) + "7"), allowed) << byte;
  }
}

}  // namespace
}  // namespace qel::desktop
