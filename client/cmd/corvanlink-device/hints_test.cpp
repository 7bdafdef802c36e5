/*
 * Checks RefusalHint over a table of status, body and server URL; an empty expected start means no
 * hint at all.
 */
#include "client/cmd/corvanlink-device/hints.h"

#include <gtest/gtest.h>

namespace corvanlink::device {
namespace {

TEST(RefusalHintTest, OnlyWhereTheStatusLeavesTheOwnerGuessing) {
  const std::string https_refusal = "Client sent an HTTP request to an HTTPS server.\n";
  struct Case {
    int status;
    std::string body;
    std::string base;
    std::string want_start;  // empty: no hint
  } cases[] = {
      {404, "", "https://ctl:2053", "hint: the server refused the request without saying why"},
      {403, "", "https://ctl:2053", "hint: this device is not an active member"},
      {400, https_refusal, "http://ctl:2053",
       "hint: the server speaks HTTPS; use --server https://ctl:2053"},
      // The same status for another reason, or over HTTPS already, says enough.
      {400, "{\"error\":\"invalid request\"}", "http://ctl:2053", ""},
      {400, https_refusal, "https://ctl:2053", ""},
      {409, "", "https://ctl:2053", ""},
      {500, "", "https://ctl:2053", ""},
  };
  // A wanted hint is matched by its start only, so its explaining tail may change, while an
  // unwanted one must be exactly empty.
  for (const Case& c : cases) {
    std::string hint = RefusalHint(c.status, c.body, c.base);
    if (c.want_start.empty()) {
      EXPECT_EQ(hint, "") << c.status;
    } else {
      // The status and the hint are streamed, so a failure names its case.
      EXPECT_TRUE(hint.starts_with(c.want_start)) << c.status << ": " << hint;
    }
  }
}

}  // namespace
}  // namespace corvanlink::device
