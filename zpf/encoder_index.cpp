#include "zpf/encoder_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "zpf/encoder_parallel.h"

namespace {

constexpr size_t kTableAlignment = size_t(2) << 20;
EncoderTableHook tableHook = nullptr;

// On one thread the offsets are sorted straight into their buckets, in two
// passes over OLD; the tables' lines are fetched ahead of time. Counts the
// offsets of each hash into bucketEnd[h].
void CountHashes(const uint8_t* old, size_t count, size_t keyLength, int bits, uint32_t* bucketEnd) {
  constexpr size_t kAhead = 16;  // the table is far larger than the cache: fetch its lines early
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + kAhead < count) {
      __builtin_prefetch(&bucketEnd[EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits)], 1);
    }
    const uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    ++bucketEnd[h];
  }
}

// With bucketEnd[h] one past the last slot of hash h, places the offsets
// oldest first from the back of each bucket: the bucket then reads newest
// first, and bucketEnd[h] ends at its first slot.
void PlaceHashes(const uint8_t* old, size_t count, size_t keyLength, int bits, uint32_t* bucketEnd,
                 uint32_t* offsets) {
  // The bucket's end is fetched first, the slot it points to later; an
  // offset ahead is not placed yet, so its bucket's end is at least 1.
  constexpr size_t kAhead = 16;
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + 2 * kAhead < count) {
      __builtin_prefetch(&bucketEnd[EncoderHash(EncoderLoadKey(old + offset + 2 * kAhead, keyLength), bits)],
                         1);
    }
    if (offset + kAhead < count) {
      const uint32_t ahead = EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits);
      __builtin_prefetch(&offsets[bucketEnd[ahead] - 1], 1);
    }
    const uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    offsets[--bucketEnd[h]] = uint32_t(offset);
  }
}

// On several threads the index is sorted in two steps, so that no thread
// reads more of OLD than its share. First the offsets go into groups by the
// top bits of their hash, each part of OLD counted and then placed by a
// thread of its own; within a group they stay in offset order. Then each
// group is sorted into its buckets on its own: its offsets and its share of
// the bucket table fit in the cache.
constexpr int kGroupBits = 8;
// A group of more than a 32nd of the offsets (a long run of one pattern
// fills a few buckets) is placed by a scan of OLD instead of a copy of the
// group: at most 32 scans, and a copy no larger than that.
constexpr size_t kLeastCopyLimit = size_t(1) << 16;
size_t CopyLimit(size_t count) { return std::max(count / 32, kLeastCopyLimit); }
// Each part of OLD is worth a thread.
constexpr size_t kLeastPart = size_t(1) << 18;

struct GroupSort {
  const uint8_t* old;
  size_t count, keyLength;
  int bits, shift;  // hash bits, and those below a group's
  uint32_t* bucketStart;
  uint32_t* offsets;

  uint32_t Hash(size_t offset) const { return EncoderHash(EncoderLoadKey(old + offset, keyLength), bits); }

  // Counts the offsets [begin, end) of each group into groupCount.
  void CountPart(size_t begin, size_t end, uint32_t* groupCount) const {
    for (size_t offset = begin; offset < end; ++offset) ++groupCount[Hash(offset) >> shift];
  }
  // Places the offsets [begin, end) at next[group], in offset order.
  void PlacePart(size_t begin, size_t end, uint32_t* next) const {
    for (size_t offset = begin; offset < end; ++offset)
      offsets[next[Hash(offset) >> shift]++] = uint32_t(offset);
  }

  // Sorts group g, which holds offsets[first, last) in offset order, into its
  // buckets, newest first; bucketStart of its buckets ends at their first
  // slots. Each offset's bucket is found once, kept beside it in `scratch`,
  // which holds any group up to CopyLimit.
  void SortGroup(size_t g, uint32_t first, uint32_t last, uint64_t* scratch) const {
    const uint32_t mask = (uint32_t(1) << shift) - 1;
    uint32_t* bucketEnd = bucketStart + (g << shift);
    std::fill(bucketEnd, bucketEnd + mask + 1, 0);
    const bool copied = last - first <= CopyLimit(count);
    for (uint32_t i = first; i < last; ++i) {
      const uint32_t bucket = Hash(offsets[i]) & mask;
      ++bucketEnd[bucket];
      if (copied) scratch[i - first] = uint64_t(bucket) << 32 | offsets[i];
    }
    uint32_t total = first;
    for (uint32_t b = 0; b <= mask; ++b) bucketEnd[b] = total += bucketEnd[b];
    if (copied) {
      for (uint32_t i = 0; i < last - first; ++i)
        offsets[--bucketEnd[scratch[i] >> 32]] = uint32_t(scratch[i]);
      return;
    }
    // Too many to copy: the group's offsets come again from a scan of OLD.
    const uint32_t low = uint32_t(g << shift), high = low + mask + 1;
    for (size_t offset = 0; offset < count; ++offset) {
      const uint32_t h = Hash(offset);
      if (h >= low && h < high) offsets[--bucketEnd[h & mask]] = uint32_t(offset);
    }
  }
};

}  // namespace

void EncoderTable::Free::operator()(uint32_t* p) const {
  ::operator delete[](p, std::align_val_t(alignment));
}

void EncoderSetTableHook(EncoderTableHook hook) { tableHook = hook; }

EncoderTable EncoderNewTable(size_t count) {
  EncoderTable table;
  size_t bytes = std::max<size_t>(count, 1) * sizeof(uint32_t);
  // A table of half a large page or more takes a whole one: one fault
  // instead of hundreds. A small table stays at cache-line alignment: a
  // large alignment would cost every small encode a fresh stretch of address space.
  if (bytes >= kTableAlignment / 2 && bytes < kTableAlignment) bytes = kTableAlignment;
  const size_t alignment = bytes >= kTableAlignment ? kTableAlignment : 64;
  table.entries = std::unique_ptr<uint32_t[], EncoderTable::Free>(
      static_cast<uint32_t*>(::operator new[](bytes, std::align_val_t(alignment))),
      EncoderTable::Free{alignment});
  table.size = count;
  if (tableHook && bytes >= kTableAlignment) tableHook(table.entries.get(), bytes);
  return table;
}

void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index, int threads) {
  index->old = old;
  index->oldSize = oldSize;
  index->keyLength = keyLength;
  index->byteOrder = false;
  index->bucketStart = EncoderTable();
  index->offsets = EncoderTable();
  if (oldSize < keyLength) return;
  size_t count = std::min<size_t>(oldSize - keyLength, jumpLimit) + 1;
  int bits = 12;
  while (bits < 22 && (size_t(4) << bits) < count) ++bits;
  index->hashBits = bits;
  const size_t buckets = size_t(1) << bits;
  index->bucketStart = EncoderNewTable(buckets + 1);
  index->offsets = EncoderNewTable(count);  // every entry of both is written below
  const size_t parts = std::clamp<size_t>(count / kLeastPart, 1, size_t(std::max(threads, 1)));
  if (parts == 1) {
    uint32_t* bucketEnd = index->bucketStart.data();
    memset(bucketEnd, 0, index->bucketStart.size * sizeof(uint32_t));
    CountHashes(old, count, keyLength, bits, bucketEnd);
    uint32_t total = 0;
    for (size_t h = 0; h <= buckets; ++h) bucketEnd[h] = total += bucketEnd[h];
    PlaceHashes(old, count, keyLength, bits, bucketEnd, index->offsets.data());
    return;
  }
  GroupSort sort{old,
                 count,
                 keyLength,
                 bits,
                 bits - std::min(bits, kGroupBits),
                 index->bucketStart.data(),
                 index->offsets.data()};
  const size_t groups = buckets >> sort.shift;
  auto partBegin = [&](size_t part) { return count * part / parts; };
  // Per part and group: the count, then the slot its next offset goes to.
  std::vector<uint32_t> slots(parts * groups, 0);
  EncoderParallelFor(int(parts), parts, [&](size_t part) {
    sort.CountPart(partBegin(part), partBegin(part + 1), &slots[part * groups]);
  });
  std::vector<uint32_t> groupStart(groups + 1);
  uint32_t total = 0;
  for (size_t g = 0; g < groups; ++g) {
    groupStart[g] = total;
    for (size_t part = 0; part < parts; ++part) {
      const uint32_t n = slots[part * groups + g];
      slots[part * groups + g] = total;
      total += n;
    }
  }
  groupStart[groups] = total;
  EncoderParallelFor(int(parts), parts, [&](size_t part) {
    sort.PlacePart(partBegin(part), partBegin(part + 1), &slots[part * groups]);
  });
  // Each thread sorts groups with one copy for all of them: a copy allocated
  // per group would be given back to the host and faulted in again each time.
  size_t mostCopied = 1;
  for (size_t g = 0; g < groups; ++g)
    if (groupStart[g + 1] - groupStart[g] <= CopyLimit(count))
      mostCopied = std::max<size_t>(mostCopied, groupStart[g + 1] - groupStart[g]);
  const size_t workers = std::min(size_t(std::max(threads, 1)), groups);
  std::atomic<size_t> nextGroup{0};
  EncoderParallelFor(int(workers), workers, [&](size_t) {
    const std::unique_ptr<uint64_t[]> scratch = std::make_unique_for_overwrite<uint64_t[]>(mostCopied);
    for (size_t g; (g = nextGroup++) < groups;)
      sort.SortGroup(g, groupStart[g], groupStart[g + 1], scratch.get());
  });
  index->bucketStart[buckets] = total;
}

namespace {

// A bucket's order when all its offsets share their first keyLength bytes
// (4 to 7): by the bytes after those, up to the 16th, then newest first.
// The bytes and the offset fit in 16 bytes, half of what the whole key and
// the offset take, and sort faster.
struct SortedRest {
  uint64_t head;  // bytes keyLength .. keyLength + 7
  uint64_t tail;  // the bytes after those up to the 16th, above ~offset in the low 32 bits
  bool operator<(const SortedRest& o) const { return head != o.head ? head < o.head : tail < o.tail; }
};

template <typename T, typename Before>
void SortSmallFirst(std::vector<T>* items, Before before) {
  // Most buckets hold a few offsets: sorting them by insertion costs no
  // call. Offsets differ, so any sort gives the same order.
  if (items->size() <= 8) {
    for (size_t i = 1; i < items->size(); ++i)
      for (size_t j = i; j > 0 && before((*items)[j], (*items)[j - 1]); --j)
        std::swap((*items)[j], (*items)[j - 1]);
  } else {
    std::sort(items->begin(), items->end(), before);
  }
}

}  // namespace

void EncoderIndexSortByBytes(EncoderIndex* index, int threads) {
  index->byteOrder = true;
  if (!index->offsets) return;
  const uint8_t* old = index->old;
  const size_t oldSize = index->oldSize;
  const size_t buckets = size_t(1) << index->hashBits;
  const uint32_t* bucketStart = index->bucketStart.data();
  uint32_t* offsets = index->offsets.data();
  const unsigned keyBits = unsigned(8 * index->keyLength);
  const bool restFits = index->keyLength >= 4 && index->keyLength < 8;
  // Buckets are sorted in fixed ranges, whatever the number of threads. Each
  // offset's bytes are fetched once, into a list sorted beside the index.
  constexpr size_t kRanges = 64;
  EncoderParallelFor(threads, kRanges, [&](size_t range) {
    std::vector<std::pair<EncoderSortKey, uint32_t>> keyed;
    std::vector<SortedRest> rests;
    for (size_t h = buckets * range / kRanges; h < buckets * (range + 1) / kRanges; ++h) {
      const uint32_t first = bucketStart[h], last = bucketStart[h + 1];
      if (last - first < 2 || last - first > ENCODER_MOST_SORTED_BUCKET) continue;
      if (restFits) {
        rests.resize(last - first);
        uint64_t firstBytes = 0, differ = 0;
        for (uint32_t i = first; i < last; ++i) {
          const EncoderSortKey key = EncoderSortKeyAt(old + offsets[i], oldSize - offsets[i]);
          const uint64_t start = key.high >> (64 - keyBits);
          if (i == first) firstBytes = start;
          differ |= start ^ firstBytes;
          rests[i - first] = {key.high << keyBits | key.low >> (64 - keyBits),
                              key.low << keyBits | uint32_t(~offsets[i])};
        }
        // A bucket that holds keys that only share the hash is sorted by the whole key.
        if (differ == 0) {
          SortSmallFirst(&rests, [](const SortedRest& a, const SortedRest& b) { return a < b; });
          for (uint32_t i = first; i < last; ++i) offsets[i] = ~uint32_t(rests[i - first].tail);
          continue;
        }
      }
      keyed.resize(last - first);
      for (uint32_t i = first; i < last; ++i)
        keyed[i - first] = {EncoderSortKeyAt(old + offsets[i], oldSize - offsets[i]), offsets[i]};
      SortSmallFirst(&keyed, [](const auto& a, const auto& b) {
        return a.first == b.first ? a.second > b.second : a.first < b.first;
      });
      for (uint32_t i = first; i < last; ++i) offsets[i] = keyed[i - first].second;
    }
  });
}
