/*
 * Tests run under CleanEnvTest, so no CORVANLINK_ variable from outside reaches the checks, and
 * the environment is restored afterwards. Each test first loads the configuration, because only
 * the reads it makes through NoteRead make setting names known. One test passes explicit entry
 * lists with an also_known name. The other sets the real environment and scans it.
 */
#include "server/internal/config/unknown_settings.h"

#include <gtest/gtest.h>

#include "server/internal/config/config.h"
#include "server/internal/config/test_env.h"

namespace corvanlink::config {
namespace {

using UnknownSettingsTest = CleanEnvTest;

// Joins each name with its suggestion, so one EXPECT_EQ compares both and the order of the report.
std::vector<std::string> describe(const std::vector<UnknownSetting>& unknown) {
  std::vector<std::string> out;
  for (const UnknownSetting& u : unknown) {
    out.push_back(u.Name + " -> " + u.Closest);
  }
  return out;
}

TEST_F(UnknownSettingsTest, NamesWhatNoSettingReadsWithTheClosestKnownName) {
  // Reading the configuration is what makes its names known; the result does not matter.
  (void)LoadFromEnv();
  const std::string_view also_known[] = {"CORVANLINK_ENV_FILE"};
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // First case: every prefixed name is known, with CORVANLINK_ENV_FILE known only through
  // also_known, and PATH lacks the prefix, so nothing is reported. Second case: each name is one
  // letter off a known one, including the also_known entry. HOME is skipped for lacking the
  // prefix.
  const Case cases[] = {
      {{"CORVANLINK_STORE_PATH=/s", "CORVANLINK_MEMBERSHIP_TICKET_TTL=5m", "PATH=/bin",
        "CORVANLINK_ENV_FILE=/e"},
       {}},
      {{"CORVANLINK_API_BIND_ADR=:1", "HOME=/root", "CORVANLINK_SESION_TTL=5m",
        "CORVANLINK_ENV_FIL=/e"},
       {"CORVANLINK_API_BIND_ADR -> CORVANLINK_API_BIND_ADDR",
        "CORVANLINK_SESION_TTL -> CORVANLINK_SESSION_TTL",
        "CORVANLINK_ENV_FIL -> CORVANLINK_ENV_FILE"}},
      // Only the prefix in capitals is ours; a name without a value is still set.
      {{"corvanlink_store_path=/s", "CORVANLINK_STORE_PAHT"},
       {"CORVANLINK_STORE_PAHT -> CORVANLINK_STORE_PATH"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(UnknownSettings(c.env, also_known)), c.want);
  }
}

TEST_F(UnknownSettingsTest, ReadsTheProcessEnvironment) {
  // Set before loading, so the load reads these variables. TRUST_PROXY_HEADER is one letter short
  // of a real setting and is the only one reported.
  SetEnv({{"CORVANLINK_STORE_PATH", "/s"}, {"CORVANLINK_TRUST_PROXY_HEADER", "1"}});
  (void)LoadFromEnv();
  EXPECT_EQ(
      describe(UnknownSettingsInEnvironment()),
      std::vector<std::string>{"CORVANLINK_TRUST_PROXY_HEADER -> CORVANLINK_TRUST_PROXY_HEADERS"});
}

}  // namespace
}  // namespace corvanlink::config
