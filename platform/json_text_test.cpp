#include "platform/json_text.h"

#include <gtest/gtest.h>

namespace corvanlink::jsontext {
namespace {

TEST(JsonTextTest, Escapes) {
  struct Case {
    std::string_view in;
    bool html;
    std::string_view out;
  } cases[] = {
      {"plain", false, "\"plain\""},
      {"q\"b\\", false, "\"q\\\"b\\\\\""},
      {"\n\r\t\x01", false, "\"\\n\\r\\t\\u0001\""},
      {"<a&b>", false, "\"<a&b>\""},
      {"<a&b>", true, "\"\\u003ca\\u0026b\\u003e\""},
      {"\xE2\x80\xA8", false, "\"\\u2028\""},
      {"\xff", false, "\"\\ufffd\""},
      {"\xC3\xA9", false, "\"\xC3\xA9\""},
      // Plain runs around escapes and multi-byte runes; DEL goes out as it is.
      {"ab\"c\u00e9d\x7f<", true, "\"ab\\\"c\u00e9d\x7f\\u003c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in, c.html), c.out) << c.in;
  }
}

}  // namespace
}  // namespace corvanlink::jsontext
