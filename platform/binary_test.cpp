/*
 * Tests the big-endian put and get helpers and the Unix-seconds fields built on them, including
 * the edges of the unsigned 64-bit field.
 */
#include "platform/binary.h"

#include <gtest/gtest.h>

#include <array>

namespace corvanlink::binary {
namespace {

TEST(BinaryTest, BigEndianRoundTrips) {
  std::array<uint8_t, 8> b{};
  PutUint64BE(b, 0x0102030405060708u);
  EXPECT_EQ(b, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Uint64BE(b), 0x0102030405060708u);
  // 41641 is 0xA2A9, so the high byte 0xA2 comes first.
  PutUint16BE(b, 41641);
  EXPECT_EQ(b[0], 0xA2);
  EXPECT_EQ(b[1], 0xA9);
  EXPECT_EQ(Uint16BE(b), 41641);
  PutUint64BE(b, UINT64_MAX);
  EXPECT_EQ(Uint64BE(b), UINT64_MAX);
}

TEST(BinaryTest, UnixSecondsFields) {
  std::array<uint8_t, 8> b{};
  // The nanosecond fraction is dropped, so reading back gives only the whole second.
  ASSERT_TRUE(PutUnixSeconds(b, Time::FromUnix(1772366405, 999999999)));
  EXPECT_EQ(Uint64BE(b), 1772366405u);
  EXPECT_EQ(*UnixSeconds(b), Time::FromUnix(1772366405));
  EXPECT_TRUE(PutUnixSeconds(b, Time::FromUnix(0)));
  EXPECT_FALSE(PutUnixSeconds(b, Time::FromUnix(-1)));
  EXPECT_FALSE(PutUnixSeconds(b, Time()));
  // A set top bit exceeds INT64_MAX and is refused, while INT64_MAX itself is still accepted.
  PutUint64BE(b, uint64_t{1} << 63);
  EXPECT_FALSE(UnixSeconds(b));
  PutUint64BE(b, INT64_MAX);
  EXPECT_TRUE(UnixSeconds(b));
}

}  // namespace
}  // namespace corvanlink::binary
