#include "zpf/encoder_index.h"

#include <algorithm>
#include <cstring>

uint64_t EncoderLoad64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t EncoderHash(const uint8_t* key, int bits) {
  return uint32_t((EncoderLoad64(key) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, EncoderIndex* index) {
  index->old = old;
  index->oldSize = oldSize;
  index->head.clear();
  index->prev.reset();
  if (oldSize < ENCODER_INDEX_KEY) return;
  size_t count = std::min<size_t>(oldSize - ENCODER_INDEX_KEY, jumpLimit) + 1;
  int bits = 12;
  while (bits < 22 && (size_t(2) << bits) < count) ++bits;
  index->hashBits = bits;
  index->head.assign(size_t(1) << bits, 0);
  index->prev.reset(new uint32_t[count]);  // every entry is written below
  uint32_t* head = index->head.data();
  uint32_t* prev = index->prev.get();
  constexpr size_t kAhead = 16;  // the table is far larger than the cache: fetch its lines early
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + kAhead < count) __builtin_prefetch(&head[EncoderHash(old + offset + kAhead, bits)], 1);
    uint32_t h = EncoderHash(old + offset, bits);
    prev[offset] = head[h];
    head[h] = uint32_t(offset + 1);
  }
}
