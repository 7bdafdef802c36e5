/*
 * Tests FlagSet through ParseArgs, a helper that builds a fresh set named "show" with three flags,
 * parses, and copies out the values and the remaining arguments. The tests cover the accepted flag
 * forms, the exact error messages, the text written to the output, and ParseInteger on good and
 * bad input.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

namespace corvanlink::flags {
namespace {

struct Parsed {
  std::string network;
  int64_t seconds = 0;
  bool yes = false;
  std::vector<std::string> rest;
};

// The values are copied out while fs is still alive, since the pointers it returned belong to it.
Result<Parsed> ParseArgs(const std::vector<std::string>& args, std::string* output = nullptr) {
  FlagSet fs("show");
  std::string* network = fs.String("network", "", "network name or id");
  int64_t* seconds = fs.Int64("seconds", 0, "reported endpoint freshness TTL in seconds");
  bool* yes = fs.Bool("yes", false, "confirm destructive operation");
  fs.SetOutput(output);
  if (auto st = fs.Parse(args); !st) {
    return st.error();
  }
  return Parsed{*network, *seconds, *yes, fs.Args()};
}

// In the 0x1F case, parsing stops at "extra", so the later "-yes" stays unparsed and false. "-010"
// is leading-zero octal and gives -8. A lone "-" stops parsing and is kept, while "--" is
// consumed.
TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string network;
    int64_t seconds;
    bool yes;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-network", "office", "--seconds=30"}, "office", 30, false, {}},
      {{"--network=a=b", "-yes"}, "a=b", 0, true, {}},
      {{"-yes=true", "-yes=false"}, "", 0, false, {}},
      {{"-seconds", "0x1F", "extra", "-yes"}, "", 31, false, {"extra", "-yes"}},
      {{"-seconds=-010"}, "", -8, false, {}},
      {{"-seconds=1_000"}, "", 1000, false, {}},
      {{"--", "-yes"}, "", 0, false, {"-yes"}},
      {{"-", "-yes"}, "", 0, false, {"-", "-yes"}},
      {{"-network", ""}, "", 0, false, {}},
  };
  // Each case runs against a new FlagSet, so no value carries over from the previous case.
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_TRUE(p) << c.args[0] << ": " << p.error().message();
    EXPECT_EQ(p->network, c.network);
    EXPECT_EQ(p->seconds, c.seconds);
    EXPECT_EQ(p->yes, c.yes);
    EXPECT_EQ(p->rest, c.rest);
  }
}

// "1__0" fails on its doubled underscore, and the oversized decimal fails as a range error.
TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-network"}, "flag needs an argument: -network"},
      {{"-seconds", "ten"}, "invalid value \"ten\" for flag -seconds: parse error"},
      {{"-seconds=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -seconds: value out of range"},
      {{"-yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-seconds=1__0"}, "invalid value \"1__0\" for flag -seconds: parse error"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
  // Help is recognized with a single or a double dash.
  for (std::string h : {"-h", "--help", "-help"}) {
    auto p = ParseArgs({h});
    ASSERT_FALSE(p);
    EXPECT_TRUE(errors::Is(p.error(), ErrHelp));
  }
}

// The message comes first, then the listing, with names sorted and each usage text on an indented
// line.
TEST(FlagsTest, MessageAndListingGoToOutput) {
  std::string out;
  ASSERT_FALSE(ParseArgs({"-nope"}, &out));
  EXPECT_EQ(out,
            "flag provided but not defined: -nope\n"
            "Usage of show:\n"
            "  -network string\n"
            "    \tnetwork name or id\n"
            "  -seconds int\n"
            "    \treported endpoint freshness TTL in seconds\n"
            "  -yes\n"
            "    \tconfirm destructive operation\n");
  std::string help;
  ASSERT_FALSE(ParseArgs({"-h"}, &help));
  // rfind with position 0 tests for a prefix: help output starts straight with the listing, with
  // no message before it.
  EXPECT_EQ(help.rfind("Usage of show:\n", 0), 0u);
  FlagSet fs("x");
  fs.Bool("y", false, "short");
  fs.String("out", "a.db", "path");
  // "out" sorts before "y". The one-letter boolean "y" keeps its help on the same line, and its
  // false default is omitted, while the non-empty string default is shown quoted.
  EXPECT_EQ(fs.Usage(), "Usage of x:\n  -out string\n    \tpath (default \"a.db\")\n  -y\tshort\n");
}

TEST(FlagsTest, ParseInteger) {
  struct Case {
    std::string_view text;
    int64_t value;
  } cases[] = {{"0", 0},
               {"-0", 0},
               {"+42", 42},
               {"0b101", 5},
               {"0o17", 15},
               {"017", 15},
               {"0X_ff", 255},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto v = ParseInteger(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // "0x" has no digits, "08" uses a digit outside octal, " 1" has a leading space, and the last
  // value is 2^63, one above the positive limit.
  for (std::string_view bad :
       {"", "-", "0x", "08", "1_", "_1", "0b2", "1e3", " 1", "9223372036854775808"}) {
    EXPECT_FALSE(ParseInteger(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanlink::flags
