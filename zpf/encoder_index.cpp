#include "zpf/encoder_index.h"

#include <algorithm>

#include "zpf/encoder_parallel.h"

namespace {

// Links the offsets of [0, count) whose hash lies in [low, high), oldest
// first, so each bucket's chain runs from the newest offset to the oldest.
// Buckets of different ranges share no entry: ranges can be linked at once.
void LinkHashRange(const uint8_t* old, size_t count, size_t keyLength, int bits, uint32_t low, uint32_t high,
                   uint32_t* head, uint32_t* prev) {
  constexpr size_t kAhead = 16;  // the table is far larger than the cache: fetch its lines early
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + kAhead < count) {
      uint32_t ahead = EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits);
      if (ahead >= low && ahead < high) __builtin_prefetch(&head[ahead], 1);
    }
    uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    if (h < low || h >= high) continue;
    prev[offset] = head[h];
    head[h] = uint32_t(offset + 1);
  }
}

}  // namespace

void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index, int threads) {
  index->old = old;
  index->oldSize = oldSize;
  index->keyLength = keyLength;
  index->head.clear();
  index->prev.reset();
  if (oldSize < keyLength) return;
  size_t count = std::min<size_t>(oldSize - keyLength, jumpLimit) + 1;
  int bits = 12;
  while (bits < 22 && (size_t(2) << bits) < count) ++bits;
  index->hashBits = bits;
  index->head.assign(size_t(1) << bits, 0);
  index->prev.reset(new uint32_t[count]);  // every entry is written below
  uint32_t* head = index->head.data();
  uint32_t* prev = index->prev.get();
  // Each thread reads all of OLD but links only its share of the buckets;
  // small inputs are not worth a thread.
  constexpr size_t kBytesPerThread = size_t(1) << 18;
  const size_t parts = std::clamp<size_t>(count / kBytesPerThread, 1, size_t(std::max(threads, 1)));
  const uint64_t buckets = uint64_t(1) << bits;
  EncoderParallelFor(int(parts), parts, [&](size_t part) {
    LinkHashRange(old, count, keyLength, bits, uint32_t(buckets * part / parts),
                  uint32_t(buckets * (part + 1) / parts), head, prev);
  });
}
