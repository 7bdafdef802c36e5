// The "devices" group.

#include <gtest/gtest.h>

#include "server/internal/admincli/commands.h"
#include "server/internal/admincli/test_store.h"
#include "server/internal/control/errors.h"

namespace corvanlink::admincli {
namespace {

using control::Network;

// Fixture on top of AdminTest whose helpers build the exact lines the device commands print, so
// each test compares whole outputs rather than fragments.
class DevicesTest : public AdminTest {
 protected:
  // One device line as "devices list" prints it, and as it heads "devices endpoints" output.
  // last_seen_at is fixed because every device here is enrolled at T0. blocked_at defaults to "-",
  // the marker printed for a device that is not blocked.
  std::string listLine(const control::Device& d, std::string_view status,
                       std::string_view blocked_at = "-") {
    return "device id=" + d.ID + " name=" + d.Name + " status=" + std::string(status) +
           " last_seen_at=2026-01-02T03:04:05Z blocked_at=" + std::string(blocked_at) + "\n";
  }
  // One membership line for network n. rest carries the state, auto_connect, last_seen_at and
  // endpoints fields, which vary from case to case.
  std::string membershipLine(const Network& n, const control::NetworkMembership& m,
                             std::string_view rest) {
    return "membership network=" + n.Name + " network_id=" + n.ID + " virtual_ip=" + m.VirtualIP +
           " " + std::string(rest) + "\n";
  }
};

// With an empty store, the full listing and the blocked-only listing print different empty
// messages. "list -blocked" and the "blocked" subcommand give the same view.
TEST_F(DevicesTest, ListAndBlocked) {
  EXPECT_EQ(run({"devices", "list"}), ok("no devices\n"));
  EXPECT_EQ(run({"devices", "list", "-blocked"}), ok("no blocked devices\n"));
  EXPECT_EQ(run({"devices", "blocked"}), ok("no blocked devices\n"));

  Network alpha = addNetwork("alpha");
  control::Device zed = enroll("zed", alpha).Device;
  control::Device amy = enroll("amy", alpha).Device;
  // amy is expected before zed even though zed enrolled first, so the listing does not follow
  // enrolment order.
  EXPECT_EQ(run({"devices", "list"}), ok(listLine(amy, "active") + listLine(zed, "active")));
  // The double-dash form of the flag is accepted. With nothing blocked yet it still prints the
  // blocked-only empty message.
  EXPECT_EQ(run({"devices", "list", "--blocked=true"}), ok("no blocked devices\n"));
  // "devices blocked" ignores whatever follows it, even an undefined flag and a bare word, and
  // still succeeds.
  EXPECT_EQ(run({"devices", "blocked", "-nonsense", "words"}), ok("no blocked devices\n"));

  // Blocks through the inner store so that only the listing is under test. The block time is two
  // hours past T0, and that value is what appears in the blocked_at field of the expected line.
  ASSERT_TRUE(store_.inner().BlockDevice(Context(), zed.ID, T0().Add(Duration::Hours(2))).ok());
  const std::string zed_blocked = listLine(zed, "blocked", "2026-01-02T05:04:05Z");
  EXPECT_EQ(run({"devices", "list"}), ok(listLine(amy, "active") + zed_blocked));
  EXPECT_EQ(run({"devices", "list", "-blocked"}), ok(zed_blocked));
  EXPECT_EQ(run({"devices", "blocked", "extra"}), ok(zed_blocked));
  // An explicit false turns the filter off, so both devices are listed again, the blocked one
  // included.
  EXPECT_EQ(run({"devices", "list", "-blocked=false"}), ok(listLine(amy, "active") + zed_blocked));
}

TEST_F(DevicesTest, ShowPrintsEveryMembership) {
  Network alpha = addNetwork("alpha");
  Network beta = addNetwork("beta");
  Network other = addNetwork("other");
  // Enrolling the same name in beta and then alpha yields a single device with two memberships,
  // since show under in_alpha's device prints both. The device in "other" must not appear.
  auto in_beta = enroll("laptop", beta, {.state = "active", .auto_connect = false});
  auto in_alpha = enroll("laptop", alpha);
  enroll("phone", other);
  const control::Device& d = in_alpha.Device;
  // show adds created_at to the device line. Alpha's membership prints before beta's although beta
  // was joined first, and beta's line keeps its auto_connect=false.
  EXPECT_EQ(run({"devices", "show", "-device", d.ID}),
            ok("device id=" + d.ID +
               " name=laptop status=active created_at=2026-01-02T03:04:05Z"
               " last_seen_at=2026-01-02T03:04:05Z blocked_at=-\n" +
               membershipLine(alpha, in_alpha.Membership,
                              "state=active auto_connect=true "
                              "last_seen_at=2026-01-02T03:04:05Z endpoints=0") +
               membershipLine(beta, in_beta.Membership,
                              "state=active auto_connect=false "
                              "last_seen_at=2026-01-02T03:04:05Z endpoints=0")));

  // A failed read ends the command after what was already printed.
  store_.FailOn("Networks", NewError("database is locked"));
  Outcome got = run({"devices", "show", "-device", d.ID});
  EXPECT_EQ(got.code, 1);
  // Only the start is checked: the device line was written before the failed read stopped the
  // command with exit code 1.
  EXPECT_EQ(got.out.substr(0, 10), "device id=");
  EXPECT_EQ(got.err, "error: database is locked\n");
}

// The -device value is trimmed of surrounding whitespace before parsing. A malformed value and a
// well-formed but unknown id fail with different messages.
TEST_F(DevicesTest, DeviceIdentifierArguments) {
  Network alpha = addNetwork("alpha");
  control::Device d = enroll("laptop", alpha).Device;
  std::string all_ones = std::string(42, '_') + "8";  // 32 bytes of 0xff
  // The id parses, so the command gets past validation to the store, and because no device has it
  // the result is "not found" rather than the parse error.
  ASSERT_TRUE(identity::ParseDeviceID(all_ones).ok());
  struct Case {
    std::string id;
    std::string want;  // "ok", or the error
  };
  // Only the first two cases succeed. Extra characters, foreign characters, a truncated id, an
  // empty value and a blank value all stop at parsing with one shared message.
  const Case cases[] = {
      {d.ID, "ok"},
      {"  " + d.ID + "\n", "ok"},
      {all_ones, "not found"},
      {d.ID + "=", "valid -device is required"},
      {std::string(42, '/') + "8", "valid -device is required"},
      {std::string(42, '+') + "8", "valid -device is required"},
      {d.ID.substr(0, 42), "valid -device is required"},  // 31 bytes and a bit
      {d.ID + "AA", "valid -device is required"},
      {"", "valid -device is required"},
      {"   ", "valid -device is required"},
  };
  for (const Case& c : cases) {
    Outcome got = run({"devices", "show", "-device", c.id});
    if (c.want == "ok") {
      EXPECT_EQ(got.code, 0) << got;
      // Checks only the prefix through the id: even the padded input must print the canonical id,
      // and the remaining show output is covered elsewhere.
      EXPECT_EQ(got.out.substr(0, 10 + d.ID.size()), "device id=" + d.ID);
    } else {
      // Streams the offending id so that a failure names its case.
      EXPECT_EQ(got, fails(c.want)) << c.id;
    }
  }
}

TEST_F(DevicesTest, Rename) {
  Network alpha = addNetwork("alpha");
  control::Device d = enroll("laptop", alpha).Device;
  // Surrounding spaces are trimmed and the non-ASCII letter is kept. The name prints in quotes
  // because it contains a space.
  EXPECT_EQ(run({"devices", "rename", "-device", d.ID, "-name", "  Work Laptop é "}),
            ok("renamed device=" + d.ID + " name=\"Work Laptop é\"\n"));
  // The store holds the trimmed name, without the quotes added for display.
  EXPECT_EQ(store_.inner().DeviceByID(Context(), d.ID)->Name, "Work Laptop é");
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  // Blank, missing, 65-character and tab-containing names are all rejected. In the "bogus" case
  // the empty name would also fail, yet the device error is reported, so -device is checked before
  // -name.
  const Case cases[] = {
      {{"-device", d.ID, "-name", "  "}, "valid -name is required"},
      {{"-device", d.ID}, "valid -name is required"},
      {{"-device", d.ID, "-name", std::string(65, 'n')}, "valid -name is required"},
      {{"-device", d.ID, "-name", "tab\there"}, "valid -name is required"},
      {{"-device", "bogus", "-name", ""}, "valid -device is required"},
      {{"-device", idFor("nobody"), "-name", "x"}, "not found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"devices", "rename"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args), fails(c.want)) << ::testing::PrintToString(c.flags);
  }
  EXPECT_EQ(store_.Calls("RenameDevice"), 2);  // the success and the unknown device
  // 64 characters is accepted while 65 is refused, so 64 is the inclusive upper bound.
  EXPECT_EQ(run({"devices", "rename", "-device", d.ID, "-name", std::string(64, 'n')}).code, 0);
}

TEST(FormatDeviceNameTest, QuotesOnlyNamesThatCouldForgeOrHideFields) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"laptop", "laptop"},
      {"Büro-PC_2", "Büro-PC_2"},
      {"日本の端末", "日本の端末"},
      {"back\\slash", "back\\slash"},
      {"x status=blocked", "\"x status=blocked\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x01", "\"bell\\x01\""},
      {"del\x7f", "\"del\\x7f\""},
      {"next\u0085line", "\"next\\u0085line\""},
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"ideo\u3000space", "\"ideo\\u3000space\""},
      {"\u202eevil", "\"\\u202eevil\""},
      {"a\u2066b\u2069", "\"a\\u2066b\\u2069\""},
      {"mark\u200f", "\"mark\\u200f\""},
      {"arabic\u061c", "\"arabic\\u061c\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  // PrintToString shows the input with its escapes visible, so a failure can be read.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDeviceName(c.name), c.want) << ::testing::PrintToString(c.name);
  }
}

// A name that spells another field prints as one quoted value in every line that shows it.
TEST_F(DevicesTest, ForgedFieldsStayInsideTheQuotedName) {
  Network alpha = addNetwork("alpha");
  control::Device d = enroll("x status=blocked", alpha).Device;
  // The quoted name is followed by the real status field, so anything splitting on spaces outside
  // quotes finds status=active only once.
  const std::string name = "name=\"x status=blocked\" status=active";
  EXPECT_NE(run({"devices", "list"}).out.find(name), std::string::npos);
  EXPECT_NE(run({"devices", "show", "-device", d.ID}).out.find(name), std::string::npos);
  // The members listing applies the same quoting to the name.
  EXPECT_NE(run({"members", "list", "-network", "alpha"}).out.find("name=\"x status=blocked\" "),
            std::string::npos);
}

// The device stores four endpoint records. The two "reported" records for the IPv4 address
// collapse into one, while the same address with a different source is kept, so three lines print.
// The kept copy shows T0, not the time one hour later.
TEST_F(DevicesTest, EndpointsAcrossNetworksListedOncePerAddressAndSource) {
  Network alpha = addNetwork("alpha");
  Network beta = addNetwork("beta");
  auto a = enroll("laptop", alpha);
  auto b = enroll("laptop", beta);
  const control::Device& d = a.Device;
  ASSERT_TRUE(
      store_.inner()
          .ReplaceEndpoints(Context(), d.ID,
                            {{"198.51.100.1:4000", "reported", T0()},
                             {"198.51.100.1:4000", "observed", T0()},
                             {"198.51.100.1:4000", "reported", T0().Add(Duration::Hours(1))},
                             {"[2001:db8::1]:4000", "reported", T0()}})
          .ok());
  // Each membership line counts the raw records, so endpoints=4 there even though only three
  // endpoint lines follow. This head uses the list-style device line, without created_at.
  const std::string head =
      listLine(d, "active") +
      membershipLine(alpha, a.Membership,
                     "state=active auto_connect=true last_seen_at=2026-01-02T03:04:05Z "
                     "endpoints=4") +
      membershipLine(beta, b.Membership,
                     "state=active auto_connect=true last_seen_at=2026-01-02T03:04:05Z "
                     "endpoints=4");
  const std::string endpoints =
      "endpoint addr=198.51.100.1:4000 source=reported updated_at=2026-01-02T03:04:05Z\n"
      "endpoint addr=198.51.100.1:4000 source=observed updated_at=2026-01-02T03:04:05Z\n"
      "endpoint addr=[2001:db8::1]:4000 source=reported updated_at=2026-01-02T03:04:05Z\n";
  EXPECT_EQ(run({"devices", "endpoints", "-device", d.ID}), ok(head + endpoints));
  // Both memberships are served by a single Endpoints read of the device's own records.
  EXPECT_EQ(store_.Calls("Endpoints"), 1);

  // The device's own listing may say not found or forbidden (it changed meanwhile): ignored.
  store_.FailOn("Endpoints", control::ErrForbidden);
  // The output is unchanged when that read fails with forbidden or not found, so the printed
  // endpoints still come from the member records.
  EXPECT_EQ(run({"devices", "endpoints", "-device", d.ID}), ok(head + endpoints));
  store_.FailOn("Endpoints", control::ErrNotFound);
  EXPECT_EQ(run({"devices", "endpoints", "-device", d.ID}), ok(head + endpoints));
  // Any other error ends the command with exit code 1, after the head has already been written.
  store_.FailOn("Endpoints", NewError("disk I/O error"));
  EXPECT_EQ(run({"devices", "endpoints", "-device", d.ID}),
            (Outcome{1, head, "error: disk I/O error\n"}));
}

// A blocked device's own endpoint records are never read: the Endpoints call count stays 0 and
// output falls back to the member records.
TEST_F(DevicesTest, EndpointsOfABlockedDeviceComeOnlyFromMemberRecords) {
  Network alpha = addNetwork("alpha");
  auto e = enroll("laptop", alpha);
  ASSERT_TRUE(
      store_.inner()
          .ReplaceEndpoints(Context(), e.Device.ID, {{"198.51.100.1:4000", "reported", T0()}})
          .ok());
  ASSERT_TRUE(store_.inner().BlockDevice(Context(), e.Device.ID, T0()).ok());
  // Blocking also turned auto_connect off and set the membership state to blocked. With no
  // endpoints, the single "endpoint none" line is printed.
  EXPECT_EQ(run({"devices", "endpoints", "-device", e.Device.ID}),
            ok(listLine(e.Device, "blocked", "2026-01-02T03:04:05Z") +
               membershipLine(alpha, e.Membership,
                              "state=blocked auto_connect=false "
                              "last_seen_at=2026-01-02T03:04:05Z endpoints=0") +
               "endpoint none\n"));
  EXPECT_EQ(store_.Calls("Endpoints"), 0);
  EXPECT_EQ(run({"devices", "endpoints", "-device", idFor("nobody")}), fails("not found"));
}

TEST_F(DevicesTest, BlockAndUnblock) {
  Network alpha = addNetwork("alpha");
  control::Device d = enroll("laptop", alpha).Device;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The -yes check runs before id validation: "X" without -yes is refused for the missing
  // confirmation, not for the bad id. -yes=false counts as missing, and "--yes" is accepted.
  const Case refusals[] = {
      {{"block", "-device", "X"}, "refusing to block device without -yes"},
      {{"block", "-device", d.ID, "-yes=false"}, "refusing to block device without -yes"},
      {{"block", "-device", "X", "-yes"}, "valid -device is required"},
      {{"block", "-yes"}, "valid -device is required"},
      {{"block", "-device", idFor("nobody"), "-yes"}, "not found"},
      {{"unblock", "-device", "X"}, "refusing to unblock device without -yes"},
      {{"unblock", "-device", "X", "--yes"}, "valid -device is required"},
      {{"unblock", "-device", idFor("nobody"), "-yes"}, "not found"},
  };
  for (const Case& c : refusals) {
    std::vector<std::string> args = {"devices"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), fails(c.want)) << ::testing::PrintToString(c.args);
  }
  // None of the refused commands changed the device.
  EXPECT_FALSE(store_.inner().DeviceByID(Context(), d.ID)->Blocked());

  // The block happens one minute past T0, and that is the printed blocked_at.
  clock_.Advance(Duration::Minutes(1));
  EXPECT_EQ(run({"devices", "block", "-device", d.ID, "-yes"}),
            ok("blocked device=" + d.ID + " blocked_at=2026-01-02T03:05:05Z\n"));
  control::Device blocked = *store_.inner().DeviceByID(Context(), d.ID);
  // The stored time keeps its sub-second part, which the printed form drops.
  EXPECT_EQ(blocked.BlockedAt, Time::Date(2026, 1, 2, 3, 5, 5, 123456000));
  // Blocking the device also marks its membership blocked.
  EXPECT_EQ(store_.inner().NetworkMembers(Context(), alpha.ID)->at(0).Membership.State, "blocked");

  // Unblocking leaves the membership blocked until the device joins again.
  EXPECT_EQ(run({"devices", "unblock", "-device", d.ID, "-yes"}),
            ok("unblocked device=" + d.ID + "\n"));
  EXPECT_FALSE(store_.inner().DeviceByID(Context(), d.ID)->Blocked());
  EXPECT_EQ(store_.inner().NetworkMembers(Context(), alpha.ID)->at(0).Membership.State, "blocked");

  // A blocked device that lost its last network is deleted when unblocked.
  ASSERT_TRUE(store_.inner().BlockDevice(Context(), d.ID, T0()).ok());
  ASSERT_TRUE(store_.inner().DeleteNetwork(Context(), alpha.ID).ok());
  EXPECT_EQ(run({"devices", "unblock", "-device", d.ID, "-yes"}),
            ok("unblocked device=" + d.ID + "\n"));
  // show now reports not found, confirming that the unblock deleted the device.
  EXPECT_EQ(run({"devices", "show", "-device", d.ID}), fails("not found"));
}

}  // namespace
}  // namespace corvanlink::admincli
