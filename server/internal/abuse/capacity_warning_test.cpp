#include "server/internal/abuse/capacity_warning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fake_clock.h"

namespace corvanlink::abuse {
namespace {

// The lines a logger wrote to a temporary file.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()) {}
  ~LogFile() { (void)std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::rewind(file_);
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), file_) != nullptr) {
      lines.emplace_back(buf);
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

TEST(CapacityWarningTest, AtMostOneRecordAMinute) {
  // When each refusal comes (after the start) and how many records exist after it.
  struct Step {
    Duration at;
    size_t records;
  } steps[] = {
      {Duration(), 1},
      {Duration::Seconds(1), 1},
      {Duration::Seconds(59), 1},
      {Duration::Seconds(60), 2},
      {Duration::Seconds(90), 2},
      {Duration::Seconds(30), 3},  // the clock went back: logged again
      {Duration::Seconds(200), 4},
  };
  FakeClock clock;
  const Time start = clock.Now();
  LogFile file;
  log::Logger logger(file.fd(), log::Level::kInfo, clock.AsClock());
  CapacityWarning warning("replay_capacity", 4194304, logger, clock.AsClock());
  for (const Step& s : steps) {
    clock.Set(start.Add(s.at));
    warning.Refused();
    EXPECT_EQ(file.Lines().size(), s.records) << s.at.String();
  }
  const std::vector<std::string> lines = file.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(
      lines[0].find(
          R"("level":"WARN","msg":"capacity reached","capacity":"replay_capacity","size":4194304,"refused":1)"),
      std::string::npos)
      << lines[0];
  // The second record counts the three refusals since the first.
  EXPECT_NE(lines[1].find(R"("refused":3)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvanlink::abuse
