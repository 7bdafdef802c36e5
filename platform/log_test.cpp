/*
 * Tests the logger's exact record text through Format and its level filtering through a real pipe.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace corvanlink::log {
namespace {

TEST(LogTest, RecordLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The descriptor is -1 because only Format is called, and Format returns the text without
  // writing it anywhere.
  Logger logger(-1);
  // The second argument, 5000, shows up in the expected time as the six-digit fraction .000005.
  Time at = Time::FromUnix(1700000000, 5000);
  // The expected line shows the escaping of quotes inside text values, that booleans and integers
  // are written unquoted, and that the 2 ms duration is written as 2000000 nanoseconds.
  std::string line = logger.Format(at, Level::kError, "store open failed",
                                   {{"error", NewError("open x: \"bad\"")},
                                    {"tls", false},
                                    {"n", int64_t{-3}},
                                    {"u", uint64_t{7}},
                                    {"d", Duration::Milliseconds(2)}});
  EXPECT_EQ(line,
            "{\"time\":\"2023-11-14T22:13:20.000005Z\",\"level\":\"ERROR\","
            "\"msg\":\"store open failed\",\"error\":\"open x: \\\"bad\\\"\",\"tls\":false,"
            "\"n\":-3,\"u\":7,\"d\":2000000}");
}

TEST(LogTest, WritesWholeLinesAtOrAboveMinimum) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger(fds[1], Level::kInfo, [] { return Time::FromUnix(0); });
  logger.Debug("hidden");
  logger.Info("shown", {{"k", "v"}});
  // Closing the write end first lets the one read return everything written and then meet end of
  // file. Because each record is a single write, the shown line arrives whole.
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"shown\",\"k\":\"v\"}\n"), std::string::npos);
}

}  // namespace
}  // namespace corvanlink::log
