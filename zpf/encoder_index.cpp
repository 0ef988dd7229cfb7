#include "zpf/encoder_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zpf/encoder_parallel.h"

namespace {

constexpr size_t kTableAlignment = size_t(2) << 20;
EncoderTableHook tableHook = nullptr;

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

void EncoderTable::Free::operator()(uint32_t* p) const { ::operator delete[](p, std::align_val_t(alignment)); }

void EncoderSetTableHook(EncoderTableHook hook) { tableHook = hook; }

EncoderTable EncoderNewTable(size_t count) {
  EncoderTable table;
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(uint32_t);
  // A small table stays at cache-line alignment: a large alignment would
  // cost every small encode a fresh stretch of address space.
  const size_t alignment = bytes >= kTableAlignment ? kTableAlignment : 64;
  table.entries = std::unique_ptr<uint32_t[], EncoderTable::Free>(
      static_cast<uint32_t*>(::operator new[](bytes, std::align_val_t(alignment))), EncoderTable::Free{alignment});
  table.size = count;
  if (tableHook && bytes >= kTableAlignment) tableHook(table.entries.get(), bytes);
  return table;
}

void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, size_t keyLength,
                       EncoderIndex* index, int threads) {
  index->old = old;
  index->oldSize = oldSize;
  index->keyLength = keyLength;
  index->head = EncoderTable();
  index->prev = EncoderTable();
  if (oldSize < keyLength) return;
  size_t count = std::min<size_t>(oldSize - keyLength, jumpLimit) + 1;
  int bits = 12;
  while (bits < 22 && (size_t(4) << bits) < count) ++bits;
  index->hashBits = bits;
  index->head = EncoderNewTable(size_t(1) << bits);
  index->prev = EncoderNewTable(count);  // every entry is written below
  uint32_t* head = index->head.data();
  uint32_t* prev = index->prev.data();
  memset(head, 0, index->head.size * sizeof(uint32_t));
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
