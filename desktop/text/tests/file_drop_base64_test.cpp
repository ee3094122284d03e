#include "desktop/text/file_drop_base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::desktop {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndEveryByteValue) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(encode_base64(plain), encoded) << plain;

  // Every byte in each of the three places of a group, and every 6-bit value in each output
  // place; every length, so that long runs (encoded 48 bytes at a time where the processor can)
  // end at every place of a step.
  std::string bytes;
  for (int i = 0; i < 256 * 3; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    const std::string part = bytes.substr(0, size);
    const std::string text = encode_base64(part);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), part) << size;
  }
  std::string out = "x";
  append_base64(out, "\xff\x61\x22");
  EXPECT_EQ(out, "x/2Ei");
}

}  // namespace
}  // namespace qel::desktop
