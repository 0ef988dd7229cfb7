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
// values, where every key occurs many times and agreements run long.
Bytes BusyOld(size_t size, uint64_t seed) {
  Bytes data = RandomBytes(size, seed);
  for (size_t i = size / 2; i < size; ++i) data[i] &= 3;
  return data;
}

std::vector<uint32_t> FindNear(const EncoderIndex& index, const uint8_t* key, size_t near, int maxVisits) {
  std::vector<uint32_t> found;
  EncoderIndexFindNear(index, key, near, maxVisits, [&](uint32_t offset) {
    found.push_back(offset);
    return true;
  });
  return found;
}

// walkedAll, when given, receives what the walk says of itself: that it
// visited every offset that agrees for the key's length.
std::vector<uint32_t> FindLongest(const EncoderIndex& index, const uint8_t* key, size_t available,
                                  int maxVisits, size_t near = 0, bool* walkedAll = nullptr) {
  std::vector<uint32_t> found;
  const bool all = EncoderIndexFindLongest(index, key, available, near, maxVisits, [&](uint32_t offset) {
    found.push_back(offset);
    return true;
  });
  if (walkedAll) *walkedAll = all;
  return found;
}

size_t Distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

// Bytes that key (with `available` bytes) and OLD at offset have in common, up to 16.
size_t Agreement(const Bytes& old, size_t offset, const uint8_t* key, size_t available) {
  size_t n = 0;
  while (n < 16 && n < available && offset + n < old.size() && old[offset + n] == key[n]) ++n;
  return n;
}

// Every offset up to the limit, by its first keyLength bytes: a plain scan.
struct Scan {
  size_t keyLength;
  std::vector<std::pair<uint64_t, uint32_t>> keyed;  // (key, offset), in order
  Scan(const Bytes& old, size_t limit, size_t keyLength) : keyLength(keyLength) {
    for (size_t offset = 0; offset <= std::min(old.size() - keyLength, limit); ++offset)
      keyed.push_back({KeyAt(old.data() + offset), uint32_t(offset)});
    std::sort(keyed.begin(), keyed.end());
  }
  uint64_t KeyAt(const uint8_t* p) const {
    uint64_t key = 0;
    memcpy(&key, p, keyLength);
    return key;
  }
  // The offsets whose first keyLength bytes equal key's, lowest first.
  std::vector<uint32_t> Matches(const uint8_t* key) const {
    const uint64_t want = KeyAt(key);
    auto first = std::lower_bound(keyed.begin(), keyed.end(), std::make_pair(want, uint32_t(0)));
    std::vector<uint32_t> all;
    for (auto it = first; it != keyed.end() && it->first == want; ++it) all.push_back(it->second);
    return all;
  }
};

struct Case {
  size_t keyLength;
  int threads;
  uint32_t jumpLimit;
};
const Case kCases[] = {
    {ENCODER_SHORT_KEY, 1, UINT32_MAX}, {ENCODER_SHORT_KEY, 4, UINT32_MAX}, {6, 3, UINT32_MAX},
    {ENCODER_LONG_KEY, 4, UINT32_MAX},  {ENCODER_LONG_KEY, 3, 300000},
};

// The index is every offset by hash, each bucket newest first, whatever the
// number of threads that build it: on one thread, on several that split OLD
// into parts, with buckets of every size and a group of buckets too large to
// copy (a run of zeros).
TEST(EncoderIndex, BuildsTheSameTablesAsAPlainSortOnAnyNumberOfThreads) {
  Bytes zeroRun = RandomBytes(600000, 13);
  std::fill(zeroRun.begin() + 50000, zeroRun.begin() + 50000 + ENCODER_MOST_SORTED_BUCKET + 1000, 0);
  const struct {
    const char* name;
    Bytes old;
    size_t keyLength;
    uint32_t jumpLimit;
  } cases[] = {
      {"busy", BusyOld(600000, 7), ENCODER_LONG_KEY, UINT32_MAX},
      {"random, limited", RandomBytes(1200000, 8), ENCODER_SHORT_KEY, 900000},
      {"run of zeros", zeroRun, ENCODER_SHORT_KEY, UINT32_MAX},
      {"small", BusyOld(3000, 9), 6, UINT32_MAX},
  };
  for (const auto& c : cases) {
    const size_t count = std::min<size_t>(c.old.size() - c.keyLength, c.jumpLimit) + 1;
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      EncoderIndex index;
      EncoderIndexBuild(c.old.data(), c.old.size(), c.jumpLimit, c.keyLength, &index, threads);
      const size_t buckets = size_t(1) << index.hashBits;
      ASSERT_EQ(index.bucketStart.size, buckets + 1);
      ASSERT_EQ(index.offsets.size, count);
      std::vector<std::vector<uint32_t>> byHash(buckets);
      for (size_t offset = count; offset-- > 0;)
        byHash[EncoderHash(EncoderLoadKey(c.old.data() + offset, c.keyLength), index.hashBits)].push_back(
            uint32_t(offset));
      size_t wrong = 0;
      uint32_t at = 0;
      for (size_t h = 0; h < buckets; ++h) {
        const bool same = index.bucketStart[h] == at && index.bucketStart[h + 1] == at + byHash[h].size() &&
                          std::equal(byHash[h].begin(), byHash[h].end(), index.offsets.data() + at);
        if (!same && wrong++ == 0) ADD_FAILURE() << "bucket " << h << " differs";
        at += uint32_t(byHash[h].size());
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Built on one thread or on several (which split OLD's buckets between
// them), the index in offset order finds every match, nearest to the given
// position first; with a cap on the visits, the nearest part of them.
TEST(EncoderIndex, FindsEveryMatchNearestFirstOnAnyNumberOfThreads) {
  const Bytes old = BusyOld(600000, 7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyLength << ", " << c.threads << " threads, limit "
                                    << c.jumpLimit);
    EncoderIndex index;
    EncoderIndexBuild(old.data(), old.size(), c.jumpLimit, c.keyLength, &index, c.threads);
    ASSERT_FALSE(index.byteOrder);
    const Scan scan(old, c.jumpLimit, c.keyLength);
    Rng rng(c.keyLength * 100 + size_t(c.threads));
    size_t wrong = 0;
    for (int i = 0; i < 400; ++i) {
      const size_t from = i % 2 ? rng.Below(old.size() / 2) : old.size() / 2 + rng.Below(old.size() / 2);
      const uint8_t* key = old.data() + std::min(from, old.size() - c.keyLength);
      const size_t near = rng.Below(old.size());
      std::vector<uint32_t> all = scan.Matches(key);
      std::stable_sort(all.begin(), all.end(),
                       [&](uint32_t a, uint32_t b) { return Distance(a, near) < Distance(b, near); });
      if (FindNear(index, key, near, INT32_MAX) != all && wrong++ == 0)
        ADD_FAILURE() << "the key at " << from << " near " << near << " finds other offsets";
      const std::vector<uint32_t> capped = FindNear(index, key, near, 10);
      if ((capped.size() > 10 || !std::equal(capped.begin(), capped.end(), all.begin())) && wrong++ == 0)
        ADD_FAILURE() << "the key at " << from << " finds others than its nearest offsets";
    }
    EXPECT_EQ(wrong, 0u);
    const Bytes absent(c.keyLength, 0xFF);
    EXPECT_TRUE(FindNear(index, absent.data(), 0, INT32_MAX).empty());
  }
}

// In byte order the index finds every match too, those that agree longest
// with the key first; a cap keeps the longest agreements, and the walk says
// whether it left any out; sorting on any number of threads gives the same
// index.
TEST(EncoderIndex, InByteOrderFindsTheLongestAgreementsFirst) {
  const Bytes old = BusyOld(600000, 11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyLength << ", " << c.threads << " threads, limit "
                                    << c.jumpLimit);
    EncoderIndex index, oneThread;
    EncoderIndexBuild(old.data(), old.size(), c.jumpLimit, c.keyLength, &index, c.threads);
    EncoderIndexSortByBytes(&index, c.threads);
    EncoderIndexBuild(old.data(), old.size(), c.jumpLimit, c.keyLength, &oneThread, 1);
    EncoderIndexSortByBytes(&oneThread, 1);
    ASSERT_TRUE(index.byteOrder);
    ASSERT_EQ(index.offsets.size, oneThread.offsets.size);
    EXPECT_TRUE(std::equal(index.offsets.data(), index.offsets.data() + index.offsets.size,
                           oneThread.offsets.data()));

    const Scan scan(old, c.jumpLimit, c.keyLength);
    Rng rng(c.keyLength * 100 + size_t(c.threads));
    size_t wrong = 0;
    for (int i = 0; i < 400; ++i) {
      // A key that starts as OLD does somewhere and then goes its own way,
      // some of them cut short by the end of their buffer.
      const size_t from = old.size() / 2 + rng.Below(old.size() / 2 - 32);
      Bytes key(old.begin() + long(from), old.begin() + long(from) + 32);
      key[c.keyLength + rng.Below(14)] ^= 1;
      const size_t available = i % 5 == 0 ? c.keyLength + rng.Below(8) : key.size();
      const std::vector<uint32_t> all = scan.Matches(key.data());
      bool walkedAll = false, cappedWalkedAll = false;
      std::vector<uint32_t> found = FindLongest(index, key.data(), available, INT32_MAX, 0, &walkedAll);
      std::vector<uint32_t> sortedFound = found;
      std::sort(sortedFound.begin(), sortedFound.end());
      bool ok = sortedFound == all;
      for (size_t j = 1; j < found.size(); ++j)
        ok &= Agreement(old, found[j - 1], key.data(), available) >=
              Agreement(old, found[j], key.data(), available);
      const std::vector<uint32_t> capped = FindLongest(index, key.data(), available, 10, 0, &cappedWalkedAll);
      ok &= capped.size() == std::min<size_t>(10, all.size()) &&
            std::equal(capped.begin(), capped.end(), found.begin());
      ok &= walkedAll && cappedWalkedAll == (all.size() <= 10);
      if (!ok && wrong++ == 0) ADD_FAILURE() << "the key from " << from << " finds other offsets or order";
    }
    EXPECT_EQ(wrong, 0u);
    const Bytes absent(16, 0xFF);
    EXPECT_TRUE(FindLongest(index, absent.data(), absent.size(), INT32_MAX).empty());
  }
}

// In byte order each bucket lists its offsets by their first 16 bytes (zeros
// past OLD's end), equal ones newest first, as a plain sort of the whole key
// does: in buckets of one key, in buckets of keys that only share the hash,
// among equal keys (a run of zeros), and where the 16 bytes run past the
// end of OLD.
TEST(EncoderIndex, InByteOrderEachBucketIsSortedByItsBytesNewestFirst) {
  // A few random bytes, whose keys share buckets with others; four byte
  // values, whose keys have buckets of their own; a run of equal keys.
  Bytes old = RandomBytes(200000, 17);
  for (size_t i = 8000; i < old.size(); ++i) old[i] &= 3;
  std::fill(old.begin() + 10000, old.begin() + 11000, 0);
  for (size_t keyLength : {size_t(4), size_t(5), size_t(7), ENCODER_LONG_KEY}) {
    SCOPED_TRACE(testing::Message() << "key " << keyLength);
    EncoderIndex index;
    EncoderIndexBuild(old.data(), old.size(), UINT32_MAX, keyLength, &index, 1);
    EncoderIndexSortByBytes(&index, 1);
    size_t mixed = 0, tied = 0, wrong = 0;
    for (size_t h = 0; h < (size_t(1) << index.hashBits); ++h) {
      const uint32_t* first = index.offsets.data() + index.bucketStart[h];
      const uint32_t* last = index.offsets.data() + index.bucketStart[h + 1];
      std::vector<std::pair<EncoderSortKey, uint32_t>> keyed;
      for (const uint32_t* p = first; p != last; ++p)
        keyed.push_back({EncoderSortKeyAt(old.data() + *p, old.size() - *p), *p});
      size_t others = 0;
      for (const auto& k : keyed) others += k.first.Common(keyed[0].first) < keyLength;
      mixed += others != 0;
      std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first == b.first ? a.second > b.second : a.first < b.first;
      });
      for (size_t i = 0; i < keyed.size(); ++i) {
        if (first[i] != keyed[i].second && wrong++ == 0) ADD_FAILURE() << "bucket " << h << " out of order";
        tied += others == 0 && i > 0 && keyed[i].first == keyed[i - 1].first;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(mixed, 0u) << "no bucket holds keys that only share the hash";
    EXPECT_GT(tied, 0u) << "no bucket of one key holds equal ones";
  }
}

// A bucket too large to sort (a long run of one byte value) keeps offset
// order, and a lookup there walks nearest first; the buckets beside it are
// still sorted.
TEST(EncoderIndex, InByteOrderABucketTooLargeToSortIsWalkedNearestFirst) {
  Bytes old = RandomBytes(200000, 13);
  std::fill(old.begin() + 50000, old.begin() + 50000 + ENCODER_MOST_SORTED_BUCKET + 1000, 0);
  for (int threads : {1, 4}) {
    EncoderIndex index;
    EncoderIndexBuild(old.data(), old.size(), UINT32_MAX, ENCODER_SHORT_KEY, &index, threads);
    EncoderIndexSortByBytes(&index, threads);
    const Scan scan(old, UINT32_MAX, ENCODER_SHORT_KEY);
    const Bytes zeros(16, 0);
    for (size_t near : {size_t(0), size_t(60000), old.size()}) {
      std::vector<uint32_t> all = scan.Matches(zeros.data());
      ASSERT_GT(all.size(), ENCODER_MOST_SORTED_BUCKET);
      std::stable_sort(all.begin(), all.end(),
                       [&](uint32_t a, uint32_t b) { return Distance(a, near) < Distance(b, near); });
      bool walkedAll = true;
      const std::vector<uint32_t> capped =
          FindLongest(index, zeros.data(), zeros.size(), 50, near, &walkedAll);
      ASSERT_LE(capped.size(), 50u);
      EXPECT_FALSE(walkedAll) << "near " << near;
      EXPECT_TRUE(std::equal(capped.begin(), capped.end(), all.begin())) << "near " << near;
    }
    // A key from the random part still finds its offset first.
    const uint8_t* key = old.data() + 123456;
    const std::vector<uint32_t> found = FindLongest(index, key, 16, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], 123456u);
  }
}

}  // namespace
