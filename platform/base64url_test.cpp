/*
 * Tests the unpadded base64url codec: RFC 4648 vectors round-trip through Encode, Decode and
 * DecodeCanonical, Decode's lenient rules and DecodeExact's length check hold, and DecodeCanonical
 * refuses non-canonical spellings.
 */
#include "platform/base64url.h"

#include <gtest/gtest.h>

namespace corvanlink::base64url {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64urlTest, EncodeRfc4648Vectors) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.in;
    auto dec = Decode(c.out);
    ASSERT_TRUE(dec) << c.out;
    EXPECT_EQ(*dec, B(c.in));
    EXPECT_EQ(DecodeCanonical(c.out), dec) << c.out;
  }
}

TEST(Base64urlTest, DecodeRules) {
  // Line breaks are skipped; non-zero unused bits are accepted.
  EXPECT_EQ(*Decode("Zm9v\r\nYmFy"), B("foobar"));
  // "Zh" decodes to "f" because Decode ignores the four unused low bits of h (33, 100001), which
  // the canonical g (32) leaves zero.
  EXPECT_EQ(*Decode("Zh"), B("f"));
  // "Z" and "Zm9vY" leave a lone symbol in the last group (1 and 5 symbols), which cannot carry a
  // whole byte.
  for (std::string_view bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9vY", "Zm 9v"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  std::string id = Encode(std::vector<uint8_t>(32, 7));
  // 32 bytes encode to (32*8+5)/6 = 43 characters.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(DecodeExact(id, 32));
  EXPECT_FALSE(DecodeExact(id, 31));
}

TEST(Base64urlTest, DecodeCanonicalRefusesEveryOtherSpelling) {
  EXPECT_EQ(*DecodeCanonical("Zm9vYg"), B("foob"));
  EXPECT_EQ(*DecodeCanonical(""), B(""));
  for (std::string_view bad :
       {"Zh", "Zm9", "Zm9vYh", "Z", "Zg==", " Zg", "Zg ", "Zm9v\nYmFy", "Zm9v\r\n"}) {
    EXPECT_FALSE(DecodeCanonical(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanlink::base64url
