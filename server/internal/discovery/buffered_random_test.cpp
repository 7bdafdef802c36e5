#include "server/internal/discovery/buffered_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvanlink::discovery {
namespace {

// A source that counts upwards, so every byte handed out shows where it came from, and fails
// when told to.
struct countingSource {
  uint8_t next = 0;
  int reads = 0;
  bool fail = false;
  RandomSource AsSource() {
    return [this](std::span<uint8_t> out) -> Status {
      ++reads;
      if (fail) {
        return NewError("source failed");
      }
      for (auto& b : out) {
        b = next++;
      }
      return OkStatus();
    };
  }
};

std::vector<uint8_t> read(bufferedRandom& r, size_t n) {
  std::vector<uint8_t> out(n, 0xEE);
  EXPECT_TRUE(r.Read(out).ok());
  return out;
}

TEST(BufferedRandomTest, HandsOutEveryByteOnceInOrder) {
  countingSource src;
  bufferedRandom r(src.AsSource());
  EXPECT_EQ(read(r, 3), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(read(r, 2), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(src.reads, 1);
  // A read the rest of the pool cannot hold skips that rest and refills.
  read(r, bufferedRandom::kPoolSize - 6);
  auto after_refill = read(r, 2);
  EXPECT_EQ(src.reads, 2);
  EXPECT_EQ(after_refill[0], static_cast<uint8_t>(bufferedRandom::kPoolSize % 256));
  // Reads larger than the pool go straight to the source.
  read(r, bufferedRandom::kPoolSize + 1);
  EXPECT_EQ(src.reads, 3);
}

TEST(BufferedRandomTest, AFailingSourceFailsTheReadAndTheNextReadTriesAgain) {
  countingSource src;
  bufferedRandom r(src.AsSource());
  src.fail = true;
  std::vector<uint8_t> out(12, 0xEE);
  ASSERT_FALSE(r.Read(out).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
  src.fail = false;
  EXPECT_EQ(read(r, 2), (std::vector<uint8_t>{0, 1}));
}

}  // namespace
}  // namespace corvanlink::discovery
