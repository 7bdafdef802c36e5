/*
 * Tests Headers: lookups ignore ASCII case, a repeated name keeps each value in the order added,
 * Set and Del remove every field of a name, and HasToken matches whole comma-separated tokens.
 */
#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace corvanlink::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndEveryValueIsKept) {
  Headers h;
  h.Add("X-Request-Proof", "a");
  h.Add("Authorization", "Bearer t");
  h.Add("x-request-proof", "b");
  EXPECT_EQ(h.Get("X-REQUEST-PROOF"), "a");
  EXPECT_EQ(h.Count("x-request-proof"), 2u);
  EXPECT_EQ(h.Values("X-Request-Proof"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("x-request-proof", "c");
  EXPECT_EQ(h.Values("X-Request-Proof"), (std::vector<std::string_view>{"c"}));
  // Authorization was second before Set dropped both proof fields.
  EXPECT_EQ(h.fields().front().name, "Authorization");  // order of the others is kept
  h.Del("AUTHORIZATION");
  EXPECT_EQ(h.size(), 1u);
}

TEST(HeadersTest, HasToken) {
  Headers h;
  h.Add("Connection", "keep-alive, Upgrade");
  // Padding spaces and upper case around the token are ignored.
  h.Add("Connection", " CLOSE ");
  EXPECT_TRUE(h.HasToken("connection", "close"));
  EXPECT_TRUE(h.HasToken("Connection", "upgrade"));
  // A prefix of a token, as keep of keep-alive, does not match.
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Expect", "close"));
}

}  // namespace
}  // namespace corvanlink::http
