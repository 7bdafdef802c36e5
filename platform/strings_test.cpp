/*
 * Checks the text helpers against fixed inputs: Unicode trimming and case mapping, UTF-8
 * validation, quoting, splitting and strict decimal parsing, with each failing case naming its
 * input.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

namespace corvanlink::strings {
namespace {

TEST(StringsTest, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0 and U+3000
  EXPECT_EQ(TrimSpace("\xC2\x85"), "");                    // U+0085
  EXPECT_EQ(TrimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not white space
  // An invalid byte is not white space, so only the trailing blank is removed.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(StringsTest, ToLowerUnicodeSimpleMapping) {
  EXPECT_EQ(ToLower("ALL"), "all");
  EXPECT_EQ(ToLower("\xC3\x84RGER"), "\xC3\xA4rger");         // Ä
  EXPECT_EQ(ToLower("DUAL-STAC\xE2\x84\xAA"), "dual-stack");  // Kelvin sign
  // An invalid byte is not kept as it is but replaced by the encoded U+FFFD.
  EXPECT_EQ(ToLower("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(StringsTest, ToUpperUnicodeSimpleMapping) {
  EXPECT_EQ(ToUpper("get"), "GET");
  EXPECT_EQ(ToUpper("p\xC3\xB6st"), "P\xC3\x96ST");  // ö
  EXPECT_EQ(ToUpper("stra\xC3\x9F"
                    "e"),
            "STRA\xC3\x9F"
            "E");  // ß has no single upper case
  EXPECT_EQ(ToUpper("a\xffz"), "A\xEF\xBF\xBDZ");
}

TEST(StringsTest, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // ValidUTF8 must reject every one of these, since one bad sequence makes the whole string
  // invalid.
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(ValidUTF8(bad));
  }
}

TEST(StringsTest, QuoteLikePercentQ) {
  EXPECT_EQ(Quote("10.0.0.1/33"), "\"10.0.0.1/33\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("\xff\xC2\x85\xC3\xA9"), "\"\\xff\\u0085\xC3\xA9\"");
}

TEST(StringsTest, Split) {
  auto parts = Split("a,,b", ',');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
  // Even empty input gives one piece, which is empty.
  EXPECT_EQ(Split("", ',').size(), 1u);
}

// Accepted forms are one optional sign, then digits, with leading zeros allowed, and the bounds
// are exactly the int64 limits.
TEST(StringsTest, ParseInt64) {
  struct Case {
    std::string_view in;
    int64_t want;
  } ok[] = {{"0", 0},
            {"+42", 42},
            {"-42", -42},
            {"007", 7},
            {"9223372036854775807", INT64_MAX},
            {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ok) {
    auto r = ParseInt64(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string_view in;
    std::string_view message;
  } bad[] = {{"", "parsing \"\": invalid syntax"},
             {"-", "parsing \"-\": invalid syntax"},
             {"1_000", "parsing \"1_000\": invalid syntax"},
             {" 1", "parsing \" 1\": invalid syntax"},
             {"0x10", "parsing \"0x10\": invalid syntax"},
             {"1e3", "parsing \"1e3\": invalid syntax"},
             {"+-1", "parsing \"+-1\": invalid syntax"},
             {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
             {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
             {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"}};
  // Each failure quotes the input, and the last case shows that a syntax error is reported ahead
  // of the value being too large.
  for (const auto& c : bad) {
    auto r = ParseInt64(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace corvanlink::strings
