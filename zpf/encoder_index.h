// A hash index of OLD for the patch builder: every OLD offset that a code-2
// jump can reach, keyed by the few bytes that start there, newest offset first.
// The offsets of one hash lie side by side, so a lookup reads one or two cache
// lines of the index instead of following a chain of dependent loads.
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
};

// Indexes the offsets 0..min(oldSize - keyLength, jumpLimit) on up to
// `threads` threads; the index is the same for any number of them.
void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index, int threads = 1);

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

// Walks the offsets whose first keyLength bytes equal key[0..keyLength), at
// most maxVisits of them, newest first; calls visit(offset) for each and stops
// early when it returns false. key must have keyLength readable bytes.
template <typename Visit>
void EncoderIndexFind(const EncoderIndex& index, const uint8_t* key, int maxVisits, Visit visit) {
  if (!index.offsets || maxVisits <= 0) return;
  const uint64_t want = EncoderLoadKey(key, index.keyLength);
  const uint32_t h = EncoderHash(want, index.hashBits);
  // Hash collisions cost a visit too, so a crowded bucket cannot stall the walk.
  const uint32_t first = index.bucketStart[h];
  const uint32_t last = std::min(index.bucketStart[h + 1], first + uint32_t(maxVisits));
  for (uint32_t i = first; i < last; ++i) {
    const uint32_t offset = index.offsets[i];
    if (EncoderLoadKey(index.old + offset, index.keyLength) == want && !visit(offset)) return;
  }
}
