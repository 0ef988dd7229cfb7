// The bytes of NEW that a plan at each block size cannot reach past the
// jumps, on drift maps laid out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zpf/encoder_drift.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

TEST(EncoderDrift, LostBytesFollowTheOffsetThePlanCopiesFrom) {
  const struct {
    const char* name;
    std::vector<EncoderDriftSegment> segments;
    std::vector<std::pair<size_t, uint64_t>> lost;  // block size, bytes lost
  } cases[] = {
      // 10,000 inserted bytes at 20 MiB fill whole blocks of 8 and 250.
      {"insertion",
       {{0, 20 * kMiB, 0}, {20 * kMiB + 10000, 30 * kMiB, -10000}},
       {{1, 0}, {8, 0}, {250, 0}, {7, 30 * kMiB - 20 * kMiB - 10000}}},
      // No bytes between the segments: the second one's first 300 bytes are
      // taken as literals to line up.
      {"insertion over the next copy",
       {{0, 20 * kMiB, 0}, {20 * kMiB, 21 * kMiB, -300}},
       {{1, 300}, {4, 300}, {7, kMiB}}},
      // A deletion after an insertion: holding the first offset through the
      // inserted copy would line up with the third segment, but the plan
      // copies from the second one and cannot go back.
      {"deletion after an insertion",
       {{0, 17 * kMiB, 0}, {17 * kMiB + 100, 18 * kMiB, -100}, {18 * kMiB, 20 * kMiB, -50}},
       {{1, 2 * kMiB}, {4, 2 * kMiB}, {3, kMiB - 100 + 2 * kMiB}}},
      // Within a jump's reach every segment is taken.
      {"within reach",
       {{0, kMiB, 0}, {kMiB, 2 * kMiB, 5 * kMiB}, {2 * kMiB, 3 * kMiB, -7}},
       {{1, 0}, {256, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDriftMap map{c.segments};
    uint64_t lost[ZPF_MAX_BLOCK_SIZE + 1] = {};
    EncoderDriftLostBytes(map, lost);
    for (const auto& [blockSize, bytes] : c.lost)
      EXPECT_EQ(lost[blockSize], bytes) << "block size " << blockSize;
  }
}

}  // namespace
