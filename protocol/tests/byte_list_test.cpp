// Long byte lists are read a window of text at a time; whatever sits where in them, they must
// read exactly as the element-by-element reader reads a short list: the same bytes, the same
// refusal at the same place.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/byte_list_window.h"
#include "protocol/codec.h"

namespace qel::protocol {
namespace {

constexpr std::string_view kHead = R"({"type":"input","generation":1,"sequence":1,"data":[)";

struct Plain {
  std::string text;  // "v,v,…," (every element followed by a comma)
  Bytes values;
};

// `count` elements of one to three digits, mostly printable text as a terminal prints it.
Plain plain_elements(std::mt19937& random, std::size_t count) {
  Plain plain;
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> printable(32, 126);
  for (std::size_t i = 0; i < count; ++i) {
    int value = i % 3 == 0 ? any(random) : printable(random);
    plain.text += std::to_string(value) + ",";
    plain.values.push_back(static_cast<std::uint8_t>(value));
  }
  return plain;
}

Result<Operation> decode_list(const std::string& elements) {
  return decode_operation(std::string(kHead) + elements + "]}");
}

// The refusal's position: "… at line 1 column C".
std::size_t column(const std::string& message) {
  return std::stoul(message.substr(message.rfind(" column ") + 8));
}

TEST(ByteLists, LongListsOfEveryByteValueRoundTrip) {
  std::mt19937 random(7);
  Bytes data(20'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 256);
  std::shuffle(data.begin() + 256, data.end(), random);
  const Operation input = op::Input{1, 1, data};
  auto decoded = decode_operation(encode(input));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, input);
}

// Each element placed after 0 to 60 plain elements (so at every place of the first windows)
// and before a long plain tail: the same result as in a short list, read element by element.
TEST(ByteLists, AnElementReadsTheSameWhereverItLies) {
  const char* elements[] = {
      // accepted
      "0", "7", "42", "100", "255", " 9", "9 ", "\n12", "1\t",
      // refused
      "256", "300", "999", "1000", "01", "00", "-1", "1.5", "1e2", "null", "\"a\"", "", "[1]",
      "{}", "2,,3", "\xc3\xa9", "1 2"};
  std::mt19937 random(11);
  const Plain tail = plain_elements(random, 90);
  for (const char* element : elements) {
    // Short enough that it is read element by element.
    const auto alone = decode_list(std::string(element) + ",0");
    for (std::size_t before = 0; before <= 60; ++before) {
      const Plain head = plain_elements(random, before);
      const auto placed = decode_list(head.text + element + "," + tail.text + "0");
      ASSERT_EQ(placed.ok(), alone.ok()) << element << " after " << before;
      if (alone.ok()) {
        Bytes expected = head.values;
        const auto& own = std::get<op::Input>(*alone).data;
        expected.insert(expected.end(), own.begin(), own.end() - 1);
        expected.insert(expected.end(), tail.values.begin(), tail.values.end());
        expected.push_back(0);
        EXPECT_EQ(std::get<op::Input>(*placed).data, expected) << element << " after " << before;
      } else {
        const std::string a = alone.message(), p = placed.message();
        EXPECT_EQ(p.substr(0, p.rfind(" column ")), a.substr(0, a.rfind(" column ")))
            << element << " after " << before;
        EXPECT_EQ(column(p), column(a) + head.text.size()) << element << " after " << before;
      }
    }
  }
}

TEST(ByteLists, ListsEndingOrBreakingInsideAWindowAreRefusedInPlace) {
  std::mt19937 random(5);
  const Plain plain = plain_elements(random, 100);
  for (std::size_t cut = plain.text.size() - 120; cut < plain.text.size(); ++cut) {
    const std::string elements = plain.text.substr(0, cut);
    // The text ends inside the list.
    auto cut_short = decode_operation(std::string(kHead) + elements);
    ASSERT_FALSE(cut_short.ok());
    EXPECT_NE(cut_short.message().find("EOF while parsing a value"), std::string::npos);
    // The list ends there: a trailing comma, or a good list.
    auto ended = decode_list(elements);
    if (elements.back() == ',') {
      ASSERT_FALSE(ended.ok());
      EXPECT_NE(ended.message().find("trailing comma"), std::string::npos) << ended.message();
    } else {
      ASSERT_TRUE(ended.ok()) << ended.message();
    }
  }
}

// The wide reader and the portable one take the same elements from any window: plain text with
// faults of every kind placed at random (leading zeros, values over 255, long or empty elements,
// spaces, other bytes), and windows cut anywhere in an element.
TEST(ByteLists, BothWindowReadersTakeTheSameElements) {
  if (!json::wide_windows_available()) GTEST_SKIP() << "no AVX-512 VBMI2 here";
  std::mt19937 random(3);
  const char* faults[] = {"01", "00", "256", "300", "999", "1000", "", " ", "\n", "]", "-", "a",
                          "\xff", "2.5"};
  std::uniform_int_distribution<int> pick_fault(0, std::size(faults) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = plain_elements(random, 40).text;
    // Faults at random places between elements.
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] != ',' || percent(random) >= 4) continue;
      const std::string fault = faults[pick_fault(random)];
      text.insert(at + 1, fault + ",");
      at += fault.size() + 1;
    }
    const std::size_t skip = std::uniform_int_distribution<std::size_t>(0, 8)(random);
    std::string window = text.substr(std::min(skip, text.size()));
    window.resize(json::kByteWindowReach + 16, ',');
    std::uint8_t wide[json::kByteWindowElements], portable[json::kByteWindowElements];
    std::size_t wide_count = 0, portable_count = 0;
    const std::size_t wide_used = json::read_byte_window_wide(window.data(), wide, wide_count);
    const std::size_t portable_used =
        json::read_byte_window_portable(window.data(), portable, portable_count);
    ASSERT_EQ(wide_used, portable_used) << window.substr(0, 64);
    ASSERT_EQ(wide_count, portable_count) << window.substr(0, 64);
    EXPECT_TRUE(std::equal(wide, wide + wide_count, portable)) << window.substr(0, 64);
  }
}

}  // namespace
}  // namespace qel::protocol
