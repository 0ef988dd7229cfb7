#include "zpf/encoder_index.h"

#include <algorithm>

void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index) {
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
  constexpr size_t kAhead = 16;  // the table is far larger than the cache: fetch its lines early
  for (size_t offset = 0; offset < count; ++offset) {
    if (offset + kAhead < count)
      __builtin_prefetch(&head[EncoderHash(EncoderLoadKey(old + offset + kAhead, keyLength), bits)], 1);
    uint32_t h = EncoderHash(EncoderLoadKey(old + offset, keyLength), bits);
    prev[offset] = head[h];
    head[h] = uint32_t(offset + 1);
  }
}
