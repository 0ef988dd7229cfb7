// The index of OLD that the builder looks jumps up in, against a plain scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/encoder/test_data.h"
#include "zpf/encoder_index.h"

namespace {

// Half random bytes, which leave few hash buckets empty, and half of four byte
// values, where every key occurs many times.
Bytes BusyOld(size_t size, uint64_t seed) {
  Bytes data = RandomBytes(size, seed);
  for (size_t i = size / 2; i < size; ++i) data[i] &= 3;
  return data;
}

std::vector<uint32_t> Find(const EncoderIndex& index, const uint8_t* key, int maxVisits) {
  std::vector<uint32_t> found;
  EncoderIndexFind(index, key, maxVisits, [&](uint32_t offset) {
    found.push_back(offset);
    return true;
  });
  return found;
}

// The offsets up to the limit grouped by their first keyLength bytes, newest first.
std::vector<std::vector<uint32_t>> Scan(const Bytes& old, size_t limit, size_t keyLength) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed;  // (key, offset)
  for (size_t offset = 0; offset <= std::min(old.size() - keyLength, limit); ++offset) {
    uint64_t key = 0;
    memcpy(&key, old.data() + offset, keyLength);
    keyed.push_back({key, uint32_t(offset)});
  }
  std::sort(keyed.begin(), keyed.end(),
            [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  std::vector<std::vector<uint32_t>> groups;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) groups.emplace_back();
    groups.back().push_back(keyed[i].second);
  }
  return groups;
}

// Built on one thread or on several (which split OLD's buckets between
// them), the index finds the same offsets: all that match, newest first, and
// with a cap on the visits a newest-first part of them.
TEST(EncoderIndex, FindsEveryMatchNewestFirstOnAnyNumberOfThreads) {
  struct Case {
    size_t keyLength;
    int threads;
    uint32_t jumpLimit;
  };
  const Bytes old = BusyOld(600000, 7);
  const Case cases[] = {
      {ENCODER_SHORT_KEY, 1, UINT32_MAX},
      {ENCODER_SHORT_KEY, 4, UINT32_MAX},
      {ENCODER_LONG_KEY, 4, UINT32_MAX},
      {ENCODER_LONG_KEY, 3, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyLength << ", " << c.threads << " threads, limit "
                                    << c.jumpLimit);
    EncoderIndex index;
    EncoderIndexBuild(old.data(), old.size(), c.jumpLimit, c.keyLength, &index, c.threads);
    // Every key of OLD finds all of its offsets; a cap on the visits keeps the newest.
    size_t wrongKeys = 0;
    for (const std::vector<uint32_t>& all : Scan(old, c.jumpLimit, c.keyLength)) {
      const uint8_t* key = old.data() + all.front();
      if (Find(index, key, INT32_MAX) != all && wrongKeys++ == 0)
        ADD_FAILURE() << "the key at " << all.front() << " finds other offsets";
      const std::vector<uint32_t> capped = Find(index, key, 10);
      if ((capped.size() > 10 || !std::equal(capped.begin(), capped.end(), all.begin())) && wrongKeys++ == 0)
        ADD_FAILURE() << "the key at " << all.front() << " finds others than its newest offsets";
    }
    EXPECT_EQ(wrongKeys, 0u);
    const Bytes absent(c.keyLength, 0xFF);
    EXPECT_TRUE(Find(index, absent.data(), INT32_MAX).empty());
  }
}

}  // namespace
