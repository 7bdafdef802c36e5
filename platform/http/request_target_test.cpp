/*
 * Table tests for request target handling: how a target splits into decoded path, raw path and raw
 * query, which targets are refused, and which escaped form EscapedPath picks.
 */
#include "platform/http/request_target.h"

#include <gtest/gtest.h>

namespace corvanlink::http {
namespace {

TEST(RequestTargetTest, Parse) {
  struct Case {
    std::string_view target;
    std::string_view path, raw_path, raw_query;
  };
  // Only the first "?" ends the path and "#" stays part of it; an absolute target keeps only its
  // path and query.
  const Case cases[] = {
      {"/", "/", "/", ""},
      {"/v1/me", "/v1/me", "/v1/me", ""},
      {"/v1/me?", "/v1/me", "/v1/me", ""},
      {"/a%20b/c%2Fd?x=1&y=%20", "/a b/c/d", "/a%20b/c%2Fd", "x=1&y=%20"},
      {"/a+b", "/a+b", "/a+b", ""},
      {"/a?b?c", "/a", "/a", "b?c"},
      {"/a#frag", "/a#frag", "/a#frag", ""},
      {"//double", "//double", "//double", ""},
      {"*", "*", "*", ""},
      {"https://example.test/v1/x?q=1", "/v1/x", "/v1/x", "q=1"},
      {"http://example.test", "", "", ""},
      {"/%e2%82%ac", "/\xe2\x82\xac", "/%e2%82%ac", ""},
  };
  for (const Case& c : cases) {
    Result<RequestTarget> t = ParseRequestTarget(c.target);
    ASSERT_TRUE(t.ok()) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
  }
}

// The control byte is what refuses the last target, since escapes in the query are never checked.
TEST(RequestTargetTest, Refused) {
  for (std::string_view target : {"", "a/b", "example.test:443", "/a%zz", "/a%2", "/a%", "/a\tb",
                                  "/a\x7f", "1http://x/", "mailto:x", "/a?%zz\x01"}) {
    EXPECT_FALSE(ParseRequestTarget(target).ok()) << target;
  }
  // A malformed escape in the query is the handler's business, not the transport's.
  EXPECT_TRUE(ParseRequestTarget("/a?%zz").ok());
}

// Lower-case "%2f" is kept as sent because it decodes to the same path, while "/x" is dropped
// because it decodes to something else.
TEST(RequestTargetTest, EscapedPath) {
  struct Case {
    std::string_view path, raw_path, want;
  };
  const Case cases[] = {
      // As sent, when the raw form is a valid escaping of the decoded path.
      {"/a b", "/a%20b", "/a%20b"},
      {"/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/a!b", "/a!b", "/a!b"},
      {"/a(b)*", "/a(b)*", "/a(b)*"},
      {"/$&+,:;=@", "/$&+,:;=@", "/$&+,:;=@"},
      // Otherwise the standard escaping of the decoded path.
      {"/a b", "/a b", "/a%20b"},
      {"/a b", "/x", "/a%20b"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a\"b", "/a\"b", "/a%22b"},
      {"/a?b", "/a%3Fb", "/a%3Fb"},
      {"/a?b", "", "/a%3Fb"},
      {"", "", ""},
      {"*", "*", "*"},
  };
  // The raw path labels each failure, since several cases share a decoded path.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapedPath(c.path, c.raw_path), c.want) << c.raw_path;
  }
  // The bytes "!*'()", which ValidEncoded accepts in a raw path, are still escaped when the path
  // is rebuilt.
  EXPECT_EQ(EscapePath("/a b/~-._!*'()"), "/a%20b/~-._%21%2A%27%28%29");
}

}  // namespace
}  // namespace corvanlink::http
