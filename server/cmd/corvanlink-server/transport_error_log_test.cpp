/*
 * Checks the classifier against a table of lines, then drives the writer through a fixture. The
 * fixture's clock is the member now_, which each test moves by hand, and its logger writes JSON
 * records to a temporary file. Records reads that file back with each record's time cut off.
 * Record builds the expected record text, so the tests compare whole records.
 */
#include "server/cmd/corvanlink-server/transport_error_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/strings.h"

namespace corvanlink::server {
namespace {

TEST(ClassifyHTTPTransportEventTest, Classes) {
  struct Case {
    std::string_view line;
    int want;
  };
  // The want values are the enum numbers: 0 other, 1 TLS handshake, 2 HTTP/2, 3 accept, 4 handler
  // panic.
  const Case cases[] = {
      {"http: TLS handshake error from 10.0.0.1:5000: unsupported protocol", 1},
      {"http2: server connection error from 10.0.0.1:5000: bad client magic", 2},
      {"protocol error in HTTP/2 framing", 2},
      {"http: Accept error: accept: too many open files; retrying in 5ms", 3},
      {"accept failed", 0},
      {"retrying in 5ms", 0},
      {"http: panic serving 10.0.0.1:5000: boom", 4},
      // The first matching test wins: panic before TLS, TLS before HTTP/2.
      {"http: TLS handshake error, http: panic serving 1.2.3.4:1", 4},
      {"TLS handshake error during http2: setup", 1},
      {"http2: accept retrying in 1s", 2},
      // Case-sensitive substrings.
      {"HTTP: PANIC SERVING x", 0},
      {"tls handshake error", 0},
      {"Accept error; Retrying in 5ms", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyHTTPTransportEvent(c.line), c.want) << c.line;
  }
}

// A writer over a debug-level logger on a temporary file, with a clock the test moves.
class TransportErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Debug level, so the debug-level classes (TLS handshake, HTTP/2) reach the file.
    logger_ = std::make_unique<log::Logger>(fileno(file_), log::Level::kDebug);
  }
  void TearDown() override { std::fclose(file_); }

  httpServerErrorWriter Writer(const log::Logger* logger) {
    // The clock lambda captures this and reads now_ on every Write, so moving now_ moves the
    // writer's time; the writer must not outlive the fixture.
    return httpServerErrorWriter(logger, [this] { return now_; });
  }

  // The records written so far, each without its time.
  std::vector<std::string> Records() {
    std::string all;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread reads from an explicit offset starting at zero and does not move the file position the
    // logger writes at.
    while ((n = ::pread(fileno(file_), buf, sizeof(buf), off)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    for (std::string_view line : strings::Split(all, '\n')) {
      if (line.empty()) {
        continue;
      }
      // Keeps everything after the comma before "level", dropping the leading time field, so the
      // kept text starts at the quote of "level".
      size_t level = line.find(",\"level\"");
      out.emplace_back(line.substr(level + 1));
    }
    return out;
  }

  static std::string Record(std::string_view level, std::string_view cls, uint64_t suppressed = 0) {
    std::string r = "\"level\":\"" + std::string(level) +
                    "\",\"msg\":\"control plane transport event\",\"class\":\"" + std::string(cls) +
                    "\"";
    // The suppressed field appears only when positive, matching Write's two logging branches.
    if (suppressed > 0) {
      r += ",\"suppressed\":" + std::to_string(suppressed);
    }
    return r + "}";
  }

  std::FILE* file_ = nullptr;
  std::unique_ptr<log::Logger> logger_;
  Time now_ = Time::Date(2026, 3, 1, 12, 0, 0, 0);
};

// Trace: writes at 0, 0.3 s, 0.6 s and 59.4 s. The first is logged and sets next to 60 s; the next
// three are held back, so suppressed reaches 3. At 61 s the line is logged with that count.
TEST_F(TransportErrorLogTest, OneRecordPerClassPerMinuteCountingTheRest) {
  httpServerErrorWriter w = Writer(logger_.get());
  const std::string panic = "http: panic serving 10.0.0.1:5000: secret-token-abc";
  EXPECT_EQ(w.Write(panic), panic.size());
  now_ = now_.Add(Duration::Milliseconds(300));
  EXPECT_EQ(w.Write(panic), panic.size());
  now_ = now_.Add(Duration::Milliseconds(300));
  EXPECT_EQ(w.Write(panic), panic.size());
  // 59.4 s after the first record: still held back.
  now_ = now_.Add(Duration::Milliseconds(59400 - 600));
  w.Write(panic);
  // 61 s after the first record: logged with the three held back.
  now_ = Time::Date(2026, 3, 1, 12, 1, 1, 0);
  w.Write(panic);
  EXPECT_EQ(Records(), (std::vector<std::string>{Record("ERROR", "handler_panic"),
                                                 Record("ERROR", "handler_panic", 3)}));
  // The next interval starts at the last record, and the count starts again.
  now_ = now_.Add(Duration::Seconds(60));
  w.Write(panic);
  EXPECT_EQ(Records().back(), Record("ERROR", "handler_panic"));
}

TEST_F(TransportErrorLogTest, ExactlySixtySecondsLaterIsLogged) {
  httpServerErrorWriter w = Writer(logger_.get());
  w.Write("http: Accept error: accept: too many open files; retrying in 5ms");
  // One nanosecond before next the line is held back. The next step reaches exactly 60 s, which is
  // logged with a count of 1.
  now_ = now_.Add(Duration::Seconds(60) - Duration::Nanoseconds(1));
  w.Write("http: Accept error: accept: too many open files; retrying in 10ms");
  now_ = now_.Add(Duration::Nanoseconds(1));
  w.Write("http: Accept error: accept: too many open files; retrying in 20ms");
  EXPECT_EQ(Records(),
            (std::vector<std::string>{Record("ERROR", "accept"), Record("ERROR", "accept", 1)}));
}

// The clock never moves. Each class has its own state, so each first line is logged. The second
// panic is held back, and no later write flushes its count.
TEST_F(TransportErrorLogTest, ClassesAreIndependentAndCarryTheirLevels) {
  httpServerErrorWriter w = Writer(logger_.get());
  w.Write("http: panic serving 10.0.0.1:5000: boom");
  w.Write("http: Accept error: accept: too many open files; retrying in 5ms");
  w.Write("http: TLS handshake error from 10.0.0.1:5000: EOF");
  w.Write("http2: invalid frame from 10.0.0.1:5000: protocol error");
  w.Write("something else entirely");
  w.Write("http: panic serving 10.0.0.1:5000: again");
  EXPECT_EQ(Records(),
            (std::vector<std::string>{Record("ERROR", "handler_panic"), Record("ERROR", "accept"),
                                      Record("DEBUG", "tls_handshake"), Record("DEBUG", "http2"),
                                      Record("ERROR", "other")}));
}

TEST_F(TransportErrorLogTest, TheLineItselfIsNeverLogged) {
  httpServerErrorWriter w = Writer(logger_.get());
  w.Write("http: panic serving 10.0.0.1:5000: Bearer secret-token-abc");
  // Two minutes apart, so both lines produce records, and the check below covers both.
  now_ = now_.Add(Duration::Minutes(2));
  w.Write("odd line with password=hunter2");
  for (const std::string& r : Records()) {
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;
    EXPECT_EQ(r.find("10.0.0.1"), std::string::npos) << r;
  }
}

TEST_F(TransportErrorLogTest, AnInfoLoggerShowsOnlyTheErrorClasses) {
  // This logger shares the fixture's file, so Records sees its output.
  log::Logger info(fileno(file_), log::Level::kInfo);
  httpServerErrorWriter w = Writer(&info);
  w.Write("http: TLS handshake error from 10.0.0.1:5000: EOF");
  w.Write("http2: invalid frame from 10.0.0.1:5000: protocol error");
  w.Write("http: panic serving 10.0.0.1:5000: boom");
  // The TLS and HTTP/2 records are dropped by the logger's info level, even though the writer
  // still updates their state.
  EXPECT_EQ(Records(), std::vector<std::string>{Record("ERROR", "handler_panic")});
}

TEST_F(TransportErrorLogTest, WithoutLoggerEverythingIsAccepted) {
  httpServerErrorWriter w = Writer(nullptr);
  // 21 is the length of the line. Write reports the full size without a logger, and an empty line
  // classifies as other and reports 0.
  EXPECT_EQ(w.Write("http: panic serving x"), 21u);
  EXPECT_EQ(w.Write(""), 0u);
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace corvanlink::server
