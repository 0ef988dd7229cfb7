// A hash index of OLD for the patch builder: every OLD offset that a code-2
// jump can reach, keyed by the few bytes that start there. The offsets of one
// hash lie side by side, in offset order or in the order of the bytes there,
// so a lookup reads a few cache lines of the index instead of following a
// chain of dependent loads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Key lengths: 8 bytes keep the chains short; small blocks on much-changed
// files gain from the shorter matches that 4 bytes find.
constexpr size_t ENCODER_LONG_KEY = 8;
constexpr size_t ENCODER_SHORT_KEY = 4;

// The largest bucket that byte order sorts.
constexpr uint32_t ENCODER_MOST_SORTED_BUCKET = 65536;

// A table of 32-bit entries; one of 2 MiB or more is aligned to 2 MiB, so
// that a host that maps memory in large pages can back it with them.
struct EncoderTable {
  struct Free {
    size_t alignment;  // as allocated; only a table that holds memory is freed
    void operator()(uint32_t* p) const;
  };
  std::unique_ptr<uint32_t[], Free> entries;
  size_t size = 0;
  uint32_t& operator[](size_t i) { return entries[i]; }
  const uint32_t& operator[](size_t i) const { return entries[i]; }
  uint32_t* data() { return entries.get(); }
  const uint32_t* data() const { return entries.get(); }
  explicit operator bool() const { return entries != nullptr; }
};

// Called with each large table before it is first written: the place to ask
// the host for large pages. Only the tool sets it; the builder makes no host
// calls of its own.
typedef void (*EncoderTableHook)(void* memory, size_t bytes);
void EncoderSetTableHook(EncoderTableHook hook);

// A table of `count` entries, not yet written (std::bad_alloc when there is
// no memory for it).
EncoderTable EncoderNewTable(size_t count);

struct EncoderIndex {
  const uint8_t* old = nullptr;
  size_t oldSize = 0;
  size_t keyLength = ENCODER_LONG_KEY;
  int hashBits = 0;
  // Offsets with hash h: offsets[bucketStart[h] .. bucketStart[h + 1]), newest first.
  EncoderTable bucketStart;
  EncoderTable offsets;
  // Offset order: each bucket from the highest offset down. Byte order: each
  // bucket of at most ENCODER_MOST_SORTED_BUCKET offsets sorted by the 16
  // bytes at its offsets, so that the offsets whose bytes agree longest with a
  // key lie beside the place the key sorts into; larger buckets (long runs
  // of one pattern) keep offset order: sorting them would cost far more time
  // than they save.
  bool byteOrder = false;
};

// The first 16 bytes at p as a big-endian number (zeros past `available`
// bytes): numbers compare as the bytes do.
struct EncoderSortKey {
  uint64_t high = 0, low = 0;
  bool operator<(const EncoderSortKey& o) const { return high != o.high ? high < o.high : low < o.low; }
  bool operator==(const EncoderSortKey& o) const { return high == o.high && low == o.low; }
  // Leading bytes equal in both, up to 16.
  size_t Common(const EncoderSortKey& o) const {
    if (high != o.high) return size_t(__builtin_clzll(high ^ o.high) / 8);
    return low != o.low ? 8 + size_t(__builtin_clzll(low ^ o.low) / 8) : 16;
  }
};

inline EncoderSortKey EncoderSortKeyAt(const uint8_t* p, size_t available) {
  EncoderSortKey key;
  if (available >= 16) {
    memcpy(&key.high, p, 8);
    memcpy(&key.low, p + 8, 8);
    key.high = __builtin_bswap64(key.high);
    key.low = __builtin_bswap64(key.low);
    return key;
  }
  for (size_t i = 0; i < 16; ++i) {
    const uint64_t byte = i < available ? p[i] : 0;
    (i < 8 ? key.high : key.low) |= byte << (8 * (7 - i % 8));
  }
  return key;
}

// Indexes the offsets 0..min(oldSize - keyLength, jumpLimit) in offset order
// on up to `threads` threads; the index is the same for any number of them.
void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index, int threads = 1);

// Puts a built index into byte order (ties in offset order), on up to
// `threads` threads; the result is the same for any number of them.
void EncoderIndexSortByBytes(EncoderIndex* index, int threads);

// The first keyLength (at most 8) bytes at p as a number; reads no further.
inline uint64_t EncoderLoadKey(const uint8_t* p, size_t keyLength) {
  uint64_t v = 0;
  if (keyLength == 8) {
    memcpy(&v, p, 8);
    return v;
  }
  uint32_t low;
  memcpy(&low, p, 4);
  v = low;
  for (size_t i = 4; i < keyLength; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

inline uint32_t EncoderHash(uint64_t key, int bits) {
  return uint32_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// Walks the offsets [first, end) of a bucket in offset order whose first
// keyLength bytes give `want`, at most maxVisits of them, nearest to OLD
// position `near` first; calls visit(offset) for each and stops early when it
// returns false. Hash collisions cost a visit too, so a crowded bucket cannot
// stall the walk.
// The walks are inlined into their caller, which may be compiled for more
// of the processor than the rest of the builder.
template <typename Visit>
[[gnu::always_inline]] inline void EncoderWalkNear(const EncoderIndex& index, uint32_t first, uint32_t end,
                                                   uint64_t want, size_t near, int maxVisits, Visit visit) {
  const uint32_t* offsets = index.offsets.data();
  // The bucket runs from the highest offset down: [first, split) lie above near.
  uint32_t split = first;
  for (uint32_t count = end - first; count > 0;) {
    const uint32_t half = count / 2;
    if (offsets[split + half] > near) {
      split += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  uint32_t above = split, below = split;  // next ones: above - 1 and below
  for (int visits = 0; visits < maxVisits && (above > first || below < end); ++visits) {
    const bool takeAbove =
        below == end || (above > first && offsets[above - 1] - near < near - offsets[below]);
    const uint32_t offset = takeAbove ? offsets[--above] : offsets[below++];
    if (EncoderLoadKey(index.old + offset, index.keyLength) == want && !visit(offset)) return;
  }
}

// Walks the offsets whose first keyLength bytes equal key[0..keyLength) in an
// index in offset order, as EncoderWalkNear does. key must have keyLength
// readable bytes.
template <typename Visit>
[[gnu::always_inline]] inline void EncoderIndexFindNear(const EncoderIndex& index, const uint8_t* key,
                                                        size_t near, int maxVisits, Visit visit) {
  if (!index.offsets || maxVisits <= 0) return;
  const uint64_t want = EncoderLoadKey(key, index.keyLength);
  const uint32_t h = EncoderHash(want, index.hashBits);
  EncoderWalkNear(index, index.bucketStart[h], index.bucketStart[h + 1], want, near, maxVisits, visit);
}

// Walks the offsets of an index in byte order whose bytes agree with key's
// for at least keyLength bytes, the longest agreements (counted up to 16
// bytes) first, at most maxVisits of them; calls visit(offset) for each and
// stops early when it returns false. A bucket too large to sort is walked
// as EncoderWalkNear does. key has `available` readable bytes, at least
// keyLength. Returns true when it visited every offset that agrees for
// keyLength bytes.
template <typename Visit>
[[gnu::always_inline]] inline bool EncoderIndexFindLongest(const EncoderIndex& index, const uint8_t* key,
                                                           size_t available, size_t near, int maxVisits,
                                                           Visit visit) {
  if (!index.offsets || maxVisits <= 0) return false;
  const uint64_t wantKey = EncoderLoadKey(key, index.keyLength);
  const uint32_t h = EncoderHash(wantKey, index.hashBits);
  const uint32_t first = index.bucketStart[h], end = index.bucketStart[h + 1];
  if (end - first > ENCODER_MOST_SORTED_BUCKET) {
    EncoderWalkNear(index, first, end, wantKey, near, maxVisits, visit);
    return false;
  }
  const EncoderSortKey want = EncoderSortKeyAt(key, available);
  auto keyOf = [&](uint32_t i) {
    const uint32_t offset = index.offsets[i];
    return EncoderSortKeyAt(index.old + offset, index.oldSize - offset);
  };
  uint32_t split = first;  // [first, split) sort before key
  for (uint32_t count = end - first; count > 0;) {
    const uint32_t half = count / 2;
    if (keyOf(split + half) < want) {
      split += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // Agreement only shrinks away from the split: each side is walked outwards.
  uint32_t up = split, down = split;  // next ones: up and down - 1
  size_t upCommon = up < end ? keyOf(up).Common(want) : 0;
  size_t downCommon = down > first ? keyOf(down - 1).Common(want) : 0;
  for (int visits = 0; visits < maxVisits; ++visits) {
    const size_t best = std::max(upCommon, downCommon);
    if (best < index.keyLength) return true;
    uint32_t i;
    if (upCommon == best) {
      i = up++;
      upCommon = up < end ? keyOf(up).Common(want) : 0;
    } else {
      i = --down;
      downCommon = down > first ? keyOf(down - 1).Common(want) : 0;
    }
    if (!visit(index.offsets[i])) return false;
  }
  return std::max(upCommon, downCommon) < index.keyLength;
}
