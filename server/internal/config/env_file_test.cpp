/*
 * Tests LoadEnvFile by writing files into a fresh temporary directory per test and reading the
 * results back from the process environment. EnvFileTest builds on CleanEnvTest, creating the
 * directory in SetUp and removing it in TearDown. Write gives each file a new numbered name, so
 * several cases in one test never share a file. Get returns nullopt for an unset variable, which
 * keeps it distinct from an empty one.
 */
#include "server/internal/config/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "server/internal/config/test_env.h"

namespace corvanlink::config {
namespace {

class EnvFileTest : public CleanEnvTest {
 protected:
  void SetUp() override {
    CleanEnvTest::SetUp();
    std::string tmpl = ::testing::TempDir() + "envfile-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then holds the created directory's
    // path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    CleanEnvTest::TearDown();
  }

  std::string Write(const std::string& content) {
    std::string path = dir_ + "/test-" + std::to_string(files_++) + ".env";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    return path;
  }

  // Copies the value so that it stays valid after the environment changes.
  static std::optional<std::string> Get(const char* key) {
    const char* v = std::getenv(key);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  }

  std::string dir_;
  int files_ = 0;
};

// Both variables are set before loading: the file must leave PRESET empty and KEPT as "env".
TEST_F(EnvFileTest, LoadsValues) {
  ::setenv("CORVANLINK_T_PRESET", "", 1);
  ::setenv("CORVANLINK_T_KEPT", "env", 1);
  // The file mixes quoting, spacing, CRLF and comment forms, and its last line has no line feed.
  std::string path = Write(
      "# a comment\n"
      "\n"
      "   # an indented comment\n"
      "CORVANLINK_T_DQ=\"x y\"\n"
      "CORVANLINK_T_SQ='z'\n"
      "CORVANLINK_T_OPEN=\"abc\n"
      "CORVANLINK_T_LONE=\"\n"
      "CORVANLINK_T_MIXED=\"q'\n"
      "CORVANLINK_T_INNER=\"\"a\"\"\n"
      "CORVANLINK_T_EQ=a=b==c\n"
      "CORVANLINK_T_HASH=v # kept\n"
      "CORVANLINK_T_CRLF=crlf\r\n"
      "  CORVANLINK_T_SPACED  =   spaced out  \t\n"
      "CORVANLINK_T_EMPTY=\n"
      "CORVANLINK_T_VAR=$HOME\n"
      "_corvanlink_t_lower9=ok\n"
      "CORVANLINK_T_PRESET=file\n"
      "CORVANLINK_T_KEPT=file\n"
      "CORVANLINK_T_LAST=no line feed");
  ASSERT_TRUE(LoadEnvFile(path));
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"CORVANLINK_T_DQ", "x y"},     {"CORVANLINK_T_SQ", "z"},
      {"CORVANLINK_T_OPEN", "\"abc"}, {"CORVANLINK_T_LONE", "\""},
      {"CORVANLINK_T_MIXED", "\"q'"}, {"CORVANLINK_T_INNER", "\"a\""},
      {"CORVANLINK_T_EQ", "a=b==c"},  {"CORVANLINK_T_HASH", "v # kept"},
      {"CORVANLINK_T_CRLF", "crlf"},  {"CORVANLINK_T_SPACED", "spaced out"},
      {"CORVANLINK_T_EMPTY", ""},     {"CORVANLINK_T_VAR", "$HOME"},
      {"_corvanlink_t_lower9", "ok"}, {"CORVANLINK_T_PRESET", ""},
      {"CORVANLINK_T_KEPT", "env"},   {"CORVANLINK_T_LAST", "no line feed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.key), c.want) << c.key;
  }
}

TEST_F(EnvFileTest, RefusesBadLines) {
  struct Case {
    std::string content;
    std::string want;  // after "PATH:"
  } cases[] = {
      {"CORVANLINK_T_A=1\n\n# c\n1BAD=x\n", "4: invalid environment key"},
      {"export CORVANLINK_T_A=1\n", "1: invalid environment key"},
      {"=x\n", "1: invalid environment key"},
      {" \t= x\n", "1: invalid environment key"},
      {"CORVANLINK-T=x\n", "1: invalid environment key"},
      {"CORVANLINK_T\xC3\xA9=x\n", "1: invalid environment key"},
      {"# c\r\nNOEQUALS\r\n", "2: expected KEY=VALUE"},
      {"CORVANLINK_T_A=1\n" + std::string(65535, '#') + "\n" + std::string(65536, '#') + "\n",
       "3: line too long"},
      {"CORVANLINK_T_A=1\n" + std::string(65536, '#'), "2: line too long"},
  };
  // The value checked after the loop comes from the last row's first line, which is applied before
  // its overlong line fails.
  for (const auto& c : cases) {
    SetEnv({});
    std::string path = Write(c.content);
    EXPECT_EQ(errorText(LoadEnvFile(path)), path + ":" + c.want);
  }
  // Lines before the failing one stay applied.
  EXPECT_EQ(Get("CORVANLINK_T_A"), "1");
}

TEST_F(EnvFileTest, LineLimitCountsTheLineFeed) {
  // The value is 65536 - 1 - 17 = 65518 bytes, so the line plus its feed is exactly 65536, the
  // largest accepted.
  std::string value(65536 - 1 - std::string("CORVANLINK_T_MAX=").size(), 'v');
  ASSERT_TRUE(LoadEnvFile(Write("CORVANLINK_T_MAX=" + value + "\nCORVANLINK_T_NEXT=1\n")));
  EXPECT_EQ(Get("CORVANLINK_T_MAX"), value);
  EXPECT_EQ(Get("CORVANLINK_T_NEXT"), "1");
}

TEST_F(EnvFileTest, SystemErrors) {
  std::string missing = dir_ + "/missing.env";
  EXPECT_EQ(errorText(LoadEnvFile(missing)), "open " + missing + ": no such file or directory");
  // Opening a directory read-only succeeds, and the failure appears only when reading it.
  EXPECT_EQ(errorText(LoadEnvFile(dir_)), "read " + dir_ + ": is a directory");
  // The environment cannot hold a NUL byte; the line before it is kept.
  const char kNul[] = "CORVANLINK_T_A=1\nCORVANLINK_T_NUL=a\0b\n";
  // sizeof - 1 drops the array's terminating NUL but keeps the embedded one between a and b.
  std::string path = Write(std::string(kNul, sizeof(kNul) - 1));
  EXPECT_EQ(errorText(LoadEnvFile(path)), "setenv: invalid argument");
  EXPECT_EQ(Get("CORVANLINK_T_A"), "1");
  EXPECT_EQ(Get("CORVANLINK_T_NUL"), std::nullopt);
}

}  // namespace
}  // namespace corvanlink::config
