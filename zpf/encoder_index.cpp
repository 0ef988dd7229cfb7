#include "zpf/encoder_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "zpf/encoder_parallel.h"

namespace {

constexpr size_t kTableAlignment = size_t(2) << 20;
EncoderTableHook tableHook = nullptr;

// The two passes of a counting sort of the offsets [0, count) by hash, over
// the hashes in [low, high) only. Ranges share no bucket: they run at once.
// Counts the offsets of each hash into bucketEnd[h].
void CountHashRange(const uint8_t* old, size_t count, size_t keyLength, int bits, uint32_t low, uint32_t high,
                    uint32_t* bucketEnd) {
  constexpr size_t kAhead = 16;  // the table is far larger than the cache: fetch its lines early
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + kAhead < count) {
      uint32_t ahead = EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits);
      if (ahead >= low && ahead < high) __builtin_prefetch(&bucketEnd[ahead], 1);
    }
    uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    if (h >= low && h < high) ++bucketEnd[h];
  }
}

// With bucketEnd[h] one past the last slot of hash h, places the offsets
// oldest first from the back of each bucket: the bucket then reads newest
// first, and bucketEnd[h] ends at its first slot.
void PlaceHashRange(const uint8_t* old, size_t count, size_t keyLength, int bits, uint32_t low, uint32_t high,
                    uint32_t* bucketEnd, uint32_t* offsets) {
  // The bucket's end is fetched first, the slot it points to later; an
  // offset ahead is not placed yet, so its bucket's end is at least 1.
  constexpr size_t kAhead = 16;
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + 2 * kAhead < count) {
      uint32_t ahead = EncoderHash(EncoderLoadKey(old + offset + 2 * kAhead, keyLength), bits);
      if (ahead >= low && ahead < high) __builtin_prefetch(&bucketEnd[ahead], 1);
    }
    if (offset + kAhead < count) {
      uint32_t ahead = EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits);
      if (ahead >= low && ahead < high) __builtin_prefetch(&offsets[bucketEnd[ahead] - 1], 1);
    }
    uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    if (h >= low && h < high) offsets[--bucketEnd[h]] = uint32_t(offset);
  }
}

}  // namespace

void EncoderTable::Free::operator()(uint32_t* p) const {
  ::operator delete[](p, std::align_val_t(alignment));
}

void EncoderSetTableHook(EncoderTableHook hook) { tableHook = hook; }

EncoderTable EncoderNewTable(size_t count) {
  EncoderTable table;
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(uint32_t);
  // A small table stays at cache-line alignment: a large alignment would
  // cost every small encode a fresh stretch of address space.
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
  index->offsets = EncoderNewTable(count);  // every entry is written below
  uint32_t* bucketEnd = index->bucketStart.data();
  uint32_t* offsets = index->offsets.data();
  memset(bucketEnd, 0, index->bucketStart.size * sizeof(uint32_t));
  // Each thread reads all of OLD but sorts only its share of the buckets;
  // small inputs are not worth a thread.
  constexpr size_t kBytesPerThread = size_t(1) << 18;
  const size_t parts = std::clamp<size_t>(count / kBytesPerThread, 1, size_t(std::max(threads, 1)));
  auto low = [&](size_t part) { return uint32_t(uint64_t(buckets) * part / parts); };
  EncoderParallelFor(int(parts), parts, [&](size_t part) {
    CountHashRange(old, count, keyLength, bits, low(part), low(part + 1), bucketEnd);
  });
  uint32_t total = 0;
  for (size_t h = 0; h <= buckets; ++h) bucketEnd[h] = total += bucketEnd[h];
  EncoderParallelFor(int(parts), parts, [&](size_t part) {
    PlaceHashRange(old, count, keyLength, bits, low(part), low(part + 1), bucketEnd, offsets);
  });
}

void EncoderIndexSortByBytes(EncoderIndex* index, int threads) {
  index->byteOrder = true;
  if (!index->offsets) return;
  const uint8_t* old = index->old;
  const size_t oldSize = index->oldSize;
  const size_t buckets = size_t(1) << index->hashBits;
  const uint32_t* bucketStart = index->bucketStart.data();
  uint32_t* offsets = index->offsets.data();
  // Buckets are sorted in fixed ranges, whatever the number of threads. Each
  // offset's bytes are fetched once, into a list sorted beside the index.
  constexpr size_t kRanges = 64;
  EncoderParallelFor(threads, kRanges, [&](size_t range) {
    std::vector<std::pair<EncoderSortKey, uint32_t>> keyed;
    for (size_t h = buckets * range / kRanges; h < buckets * (range + 1) / kRanges; ++h) {
      const uint32_t first = bucketStart[h], last = bucketStart[h + 1];
      if (last - first < 2 || last - first > ENCODER_MOST_SORTED_BUCKET) continue;
      keyed.resize(last - first);
      for (uint32_t i = first; i < last; ++i)
        keyed[i - first] = {EncoderSortKeyAt(old + offsets[i], oldSize - offsets[i]), offsets[i]};
      const auto before = [](const auto& a, const auto& b) {
        return a.first == b.first ? a.second > b.second : a.first < b.first;
      };
      // Most buckets hold a few offsets: sorting them by insertion costs no
      // call. Offsets differ, so any sort gives the same order.
      if (keyed.size() <= 8) {
        for (size_t i = 1; i < keyed.size(); ++i)
          for (size_t j = i; j > 0 && before(keyed[j], keyed[j - 1]); --j) std::swap(keyed[j], keyed[j - 1]);
      } else {
        std::sort(keyed.begin(), keyed.end(), before);
      }
      for (uint32_t i = first; i < last; ++i) offsets[i] = keyed[i - first].second;
    }
  });
}
