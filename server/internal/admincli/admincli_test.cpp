// Dispatch, usage, flag conventions and the time format shared by every command.

#include "server/internal/admincli/admincli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "server/internal/admincli/commands.h"
#include "server/internal/admincli/test_store.h"

namespace corvanlink::admincli {
namespace {

// The ranges are spelled out as literal numbers, so a change to the policy constants that
// writeUsage prints shows up here as a failure.
constexpr std::string_view kUsage =
    "Usage: corvanlink-server admin [--env /etc/corvanlink/corvanlink.env] <command>\n"
    "\n"
    "Commands:\n"
    "  networks list\n"
    "  networks show -network <name-or-id>\n"
    "  networks create -name <name> -join-secret-file <path> [-virtual-ipv4-cidr <cidr>] "
    "[-member-limit <count>]\n"
    "  networks rename -network <name-or-id> -name <new-name>\n"
    "  networks rotate-secret -network <name-or-id> -join-secret-file <path>\n"
    "  networks broadcast -network <name-or-id> -mode filtered|all\n"
    "  networks underlay -network <name-or-id> -mode ipv4-only|dual-stack|ipv6-only\n"
    "  networks endpoint-ttl -network <name-or-id> -seconds 10-600\n"
    "  networks member-limit -network <name-or-id> -limit 1-255\n"
    "  networks delete -network <name-or-id> -yes\n"
    "  store backup -out <path>\n"
    "  store restore -in <path> -yes\n"
    "  members list -network <name-or-id>\n"
    "  members endpoints -network <name-or-id>\n"
    "  members remove -network <name-or-id> -device <device-id>\n"
    "  devices list\n"
    "  devices blocked\n"
    "  devices show -device <device-id>\n"
    "  devices rename -device <device-id> -name <new-name>\n"
    "  devices endpoints -device <device-id>\n"
    "  devices block -device <device-id> -yes\n"
    "  devices unblock -device <device-id> -yes\n";

using DispatchTest = AdminTest;

// Each case runs one argument vector through the fixture's run and compares the whole Outcome: the
// exit code and both streams.
TEST_F(DispatchTest, CommandWordsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  const std::string usage(kUsage);
  // Together the cases cover all three exit codes: 2 with usage on err, 0 with usage on out, and 1
  // with one error line. The quoting case shows that quotes and a newline in the command word are
  // escaped into a single line.
  const Case cases[] = {
      {{}, {2, "", usage}},
      {{"help"}, {0, usage, ""}},
      {{"-h"}, {0, usage, ""}},
      {{"--help", "networks"}, {0, usage, ""}},
      {{"frobnicate"}, fails("unknown admin command \"frobnicate\"")},
      {{"say \"hi\"\n"}, fails("unknown admin command \"say \\\"hi\\\"\\n\"")},
      // Help words are only help in the first place.
      {{"-help"}, fails("unknown admin command \"-help\"")},
      {{"networks"}, fails("networks subcommand is required")},
      {{"members"}, fails("members subcommand is required")},
      {{"devices"}, fails("devices subcommand is required")},
      {{"networks", "frobnicate"}, fails("unknown networks subcommand \"frobnicate\"")},
      {{"members", "add"}, fails("unknown members subcommand \"add\"")},
      {{"devices", "delete"}, fails("unknown devices subcommand \"delete\"")},
      {{"networks", "list"}, ok("no networks\n")},
  };
  // PrintToString of the arguments labels the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Every subcommand's flags: one or two dashes, -flag value or -flag=value, parsing stops at the
// first non-flag, and a parse error is the command's only output.
TEST_F(DispatchTest, FlagConventions) {
  // Two networks let the case with two -network flags show which one wins: parsing stops at
  // "extra", so the later "-network beta" is never read.
  control::Network a = addNetwork("alpha");
  control::Network b = addNetwork("beta");
  // Only the start of the show line is compared, so fields after the identifier can change without
  // touching this test.
  auto shows = [](const control::Network& n) {
    return std::string("network name=") + n.Name + " id=" + n.ID;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;  // of stdout, or the whole error line
    int code;
  };
  // "0x3c" being accepted as 60 shows that integer flags take base prefixes. "-yes=false" parses
  // but the command refuses it, while "-yes=maybe" fails during parsing even though -network comes
  // after it.
  const Case cases[] = {
      {{"networks", "show", "-network", "alpha"}, shows(a), 0},
      {{"networks", "show", "--network", "alpha"}, shows(a), 0},
      {{"networks", "show", "-network=beta"}, shows(b), 0},
      {{"networks", "show", "--network=beta"}, shows(b), 0},
      {{"networks", "show", "-network", "alpha", "extra", "-network", "beta"}, shows(a), 0},
      {{"networks", "show", "-network", "alpha", "-h"}, "error: flag: help requested\n", 1},
      {{"networks", "show", "-help"}, "error: flag: help requested\n", 1},
      {{"networks", "show", "-net", "alpha"}, "error: flag provided but not defined: -net\n", 1},
      {{"networks", "show", "-network"}, "error: flag needs an argument: -network\n", 1},
      {{"networks", "list", "-x"}, "error: flag provided but not defined: -x\n", 1},
      {{"networks", "endpoint-ttl", "-network", "alpha", "-seconds", "ten"},
       "error: invalid value \"ten\" for flag -seconds: parse error\n",
       1},
      {{"networks", "endpoint-ttl", "-network", "alpha", "-seconds", "0x3c"},
       "updated network name=alpha id=" + a.ID + " endpoint_ttl_seconds=60 ",
       0},
      {{"networks", "delete", "-network", "beta", "-yes=false"},
       "error: refusing to delete network without -yes\n",
       1},
      {{"networks", "delete", "-yes=maybe", "-network", "beta"},
       "error: invalid boolean value \"maybe\" for -yes: parse error\n",
       1},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, c.code) << ::testing::PrintToString(c.args);
    // On success only a prefix of stdout is checked and stderr must be empty; on failure the error
    // line is checked whole and stdout must be empty.
    if (c.code == 0) {
      EXPECT_EQ(got.out.substr(0, c.want_prefix.size()), c.want_prefix) << got;
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_EQ(got.err, c.want_prefix) << ::testing::PrintToString(c.args);
      EXPECT_EQ(got.out, "");
    }
  }
}

// nullopt and the zero Time both print "-". Nanoseconds are dropped, not rounded, so …999999999
// still gives :05. A time carrying a +2h offset prints as the same instant in UTC.
TEST(FormatTimeTest, UTCWholeSecondsAndDashForNothing) {
  struct Case {
    std::optional<Time> t;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "-"},
      {Time(), "-"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 999999999), "2026-01-02T03:04:05Z"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0).In(2 * 3600), "2026-01-02T03:04:05Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
  };
  // formatTime is checked as well wherever a value exists, so both functions agree on every case.
  for (const Case& c : cases) {
    EXPECT_EQ(formatOptionalTime(c.t), c.want);
    if (c.t.has_value()) {
      EXPECT_EQ(formatTime(*c.t), c.want);
    }
  }
}

// t carries a -5h offset and 123456789 ns; currentTime must return the same instant in UTC with
// 123456000 ns, the last three digits cut.
TEST(CurrentTimeTest, UTCTruncatedToMicroseconds) {
  Time t = Time::Date(2026, 1, 2, 3, 4, 5, 123456789).In(-5 * 3600);
  Time got = currentTime([t] { return t; });
  EXPECT_EQ(got, Time::Date(2026, 1, 2, 3, 4, 5, 123456000));
  EXPECT_EQ(got.OffsetSeconds(), 0);
  // No clock: the system clock.
  Time before = Time::Now().Truncate(Duration::Microseconds(1));
  Time now = currentTime(Clock());
  EXPECT_FALSE(now.Before(before));
  // A nanosecond count divisible by 1000 shows that the system-clock path is truncated too.
  EXPECT_EQ(now.Nanosecond() % 1000, 0);
}

}  // namespace
}  // namespace corvanlink::admincli
