// The admin entry: environment file choice, help without a store, configuration and open
// errors with their prefixes, and the store group taken before the store is opened.

#include "server/cmd/corvanlink-server/admin_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "server/internal/admincli/admin_testing.h"
#include "server/internal/config/test_env.h"

namespace corvanlink::server {
namespace {

using admincli::fails;
using admincli::Outcome;

// run captures the exit code and both streams as an Outcome; default_env_ names a file that exists
// only once a test writes it there.
class AdminEntryTest : public config::CleanEnvTest {
 protected:
  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    int code = runAdmin(args, out, err, default_env_);
    return {code, out.str(), err.str()};
  }
  // Reference usage text from "help" with no default file, compared byte for byte against the
  // other runs.
  std::string usage() {
    std::ostringstream s;
    runAdmin({"help"}, s, s, "");
    return s.str();
  }

  testing::TempDir dir_;
  // Never written by default, so Stat fails on it and runs use no environment file unless a test
  // points default_env_ elsewhere.
  std::string default_env_ = dir_.Path("no-default.env");
};

TEST_F(AdminEntryTest, ChoosesTheEnvironmentFile) {
  std::string present = dir_.Write("default.env", "");
  struct Case {
    std::string env_var;   // CORVANLINK_ENV_FILE; unset when empty
    std::string fallback;  // the default file
    std::vector<std::string> args;
    std::string want_file;  // or "error ..."
    std::vector<std::string> want_rest;
  };
  // The variable is trimmed and beats an existing default, while a blank one falls back to it.
  // --env beats the variable and keeps its leading space, may stand anywhere, and the last one
  // wins. "--env=/x" and "-env" stay plain arguments. A trailing --env with no path fails even
  // after an earlier valid pair.
  const Case cases[] = {
      {"", dir_.Path("absent.env"), {"networks", "list"}, "", {"networks", "list"}},
      {"", present, {"networks", "list"}, present, {"networks", "list"}},
      {"  /from/var.env ", present, {}, "/from/var.env", {}},
      {" ", present, {}, present, {}},
      {"/from/var.env", present, {"--env", " /a.env", "x"}, " /a.env", {"x"}},
      {"", "", {"networks", "list", "--env", "/x/y.env"}, "/x/y.env", {"networks", "list"}},
      {"", "", {"--env", "/1", "networks", "--env", "/2", "list"}, "/2", {"networks", "list"}},
      {"", "", {"--env=/x", "-env", "/y"}, "", {"--env=/x", "-env", "/y"}},
      {"", "", {"--env"}, "error --env requires a path", {}},
      {"", "", {"networks", "--env", "/1", "--env"}, "error --env requires a path", {}},
  };
  for (const Case& c : cases) {
    // Every case sets or clears the variable itself so one case's value cannot carry into the
    // next.
    if (c.env_var.empty()) {
      ::unsetenv("CORVANLINK_ENV_FILE");
    } else {
      ::setenv("CORVANLINK_ENV_FILE", c.env_var.c_str(), 1);
    }
    auto got = parseAdminArgs(c.args, c.fallback);
    if (c.want_file.starts_with("error ")) {
      ASSERT_FALSE(got.ok());
      // substr(6) drops the "error " marker to leave the expected message.
      EXPECT_EQ(got.error().message(), c.want_file.substr(6));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->env_file, c.want_file) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->rest, c.want_rest);
  }
}

TEST_F(AdminEntryTest, HelpNeedsNoEnvironmentOrStore) {
  // Nothing is configured and the environment file named does not exist.
  ::setenv("CORVANLINK_ENV_FILE", dir_.Path("missing.env").c_str(), 1);
  const std::string text = usage();
  ASSERT_TRUE(text.starts_with("Usage: corvanlink-server admin "));
  // Empty arguments print usage to err with code 2, and neither the missing file named by the
  // variable nor the one named by --env is ever loaded.
  EXPECT_EQ(run({}), (Outcome{2, "", text}));
  EXPECT_EQ(run({"--env", dir_.Path("missing.env")}), (Outcome{2, "", text}));
  // A help word first gives usage on out with code 0, whatever follows it.
  EXPECT_EQ(run({"help"}), (Outcome{0, text, ""}));
  EXPECT_EQ(run({"-h", "networks"}), (Outcome{0, text, ""}));
  // A help word that is not first does not count, so the missing environment file is loaded and
  // fails.
  EXPECT_EQ(run({"networks", "--help"}).err, "error: loading env file failed: open " +
                                                 dir_.Path("missing.env") +
                                                 ": no such file or directory\n");
}

TEST_F(AdminEntryTest, EntryErrorsCarryTheirPrefix) {
  std::string garbage = dir_.Write("garbage.json", "not json");
  std::string bad_env = dir_.Write("bad.env", "export X=1\n");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string want_err;
  };
  // Each case stops at a different stage: a missing env file, a bad key in it, no store path, an
  // unknown backend, and an invalid unrelated setting that stops even the store group. In the last
  // case, upper-case JSON passes configuration and fails only at the open of the unparsable file.
  const Case cases[] = {
      {{},
       {"--env", dir_.Path("nope.env"), "networks", "list"},
       "error: loading env file failed: open " + dir_.Path("nope.env") +
           ": no such file or directory\n"},
      {{},
       {"--env", bad_env, "networks", "list"},
       "error: loading env file failed: " + bad_env + ":1: invalid environment key\n"},
      {{},
       {"networks", "list"},
       "error: store configuration failed: CORVANLINK_STORE_PATH is required\n"},
      {{{"CORVANLINK_STORE_PATH", garbage}, {"CORVANLINK_STORE_BACKEND", "yaml"}},
       {"networks", "list"},
       "error: store configuration failed: CORVANLINK_STORE_BACKEND must be json or sqlite\n"},
      {{{"CORVANLINK_STORE_PATH", garbage}, {"CORVANLINK_SERVER_ALLOW_INSECURE", "maybe"}},
       {"store"},
       "error: store configuration failed: CORVANLINK_SERVER_ALLOW_INSECURE must be a boolean\n"},
      {{{"CORVANLINK_STORE_PATH", garbage}, {"CORVANLINK_STORE_BACKEND", "JSON"}},
       {"networks", "list"},
       "error: store open failed: "},
  };
  for (const Case& c : cases) {
    SetEnv(c.env);
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    // Only the prefix is compared because the tail comes from lower layers; the newline count
    // keeps every failure to a single line.
    EXPECT_EQ(got.err.substr(0, c.want_err.size()), c.want_err);
    EXPECT_TRUE(got.err.ends_with("\n"));
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

// On a file that cannot be opened as a store, store usage exits 0 and backup copies its bytes
// unchanged, while an ordinary command fails at the open.
TEST_F(AdminEntryTest, TheStoreGroupNeverOpensTheStore) {
  // A store file that does not open: the store group still works on it as a file.
  std::string garbage = dir_.Write("garbage.json", "not json");
  SetEnv({{"CORVANLINK_STORE_PATH", garbage}, {"CORVANLINK_STORE_BACKEND", "json"}});
  Outcome usage = run({"store"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage: corvanlink-server admin store <command>\n"));
  EXPECT_EQ(run({"store", "backup", "-out", dir_.Path("copy.json")}),
            (Outcome{0, "backup store=" + garbage + " out=" + dir_.Path("copy.json") + "\n", ""}));
  EXPECT_EQ(testing::TempDir::Read(dir_.Path("copy.json")), "not json");
  EXPECT_EQ(run({"networks", "list"}).err.substr(0, 26), "error: store open failed: ");
}

TEST_F(AdminEntryTest, EnvironmentFileFillsOnlyWhatIsUnset) {
  std::string store = dir_.Path("state/store.json");
  std::string file = dir_.Write("admin.env", "CORVANLINK_STORE_PATH=" + store +
                                                 "\nCORVANLINK_STORE_BACKEND=json\n"
                                                 "CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR=bogus\n");
  // The written file becomes the default, so no --env or variable is needed to find it.
  default_env_ = file;
  // The process environment wins over the file, so the range stays valid.
  SetEnv({{"CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR", "172.16.0.0/24"}});
  EXPECT_EQ(run({"networks", "list"}), (Outcome{0, "no networks\n", ""}));
  EXPECT_EQ(run({"devices", "list"}), (Outcome{0, "no devices\n", ""}));

  // CORVANLINK_ENV_FILE takes the place of the default file, and --env of both.
  SetEnv({{"CORVANLINK_ENV_FILE", dir_.Path("missing.env")}});
  // The variable now names a missing file, which replaces the valid default and fails the load.
  EXPECT_EQ(run({"networks", "list"}).err.substr(0, 33), "error: loading env file failed: o");
  // --env brings the file back, but the range no longer comes from the process environment after
  // this SetEnv, so the file's bogus value fails configuration.
  EXPECT_EQ(run({"networks", "list", "--env", file}).err,
            "error: store configuration failed: CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR is invalid\n");
}

TEST_F(AdminEntryTest, CommandsRunOnTheConfiguredStore) {
  SetEnv(
      {{"CORVANLINK_STORE_PATH", dir_.Path("store.db")}, {"CORVANLINK_STORE_BACKEND", "sqlite"}});
  // On a fresh SQLite path, list succeeds empty, while show of an unknown network and an unknown
  // command both exit 1 with one error line.
  EXPECT_EQ(run({"networks", "list"}), (Outcome{0, "no networks\n", ""}));
  EXPECT_EQ(run({"networks", "show", "-network", "x"}), (Outcome{1, "", "error: not found\n"}));
  EXPECT_EQ(run({"frobnicate"}), (Outcome{1, "", "error: unknown admin command \"frobnicate\"\n"}));
  // The store was opened, so the database exists now.
  EXPECT_TRUE(testing::TempDir::Read(dir_.Path("store.db")).starts_with("SQLite format 3"));
}

}  // namespace
}  // namespace corvanlink::server
