#include "zpf/encoder_drift.h"

#include <algorithm>
#include <cstring>

#include "zpf/encoder_plan.h"

namespace {

constexpr size_t kWindow = 32;            // bytes that must agree for a match
constexpr size_t kStride = 256;           // a segment is followed this many bytes at a time
constexpr size_t kMostHoleStrides = 8;    // changed bytes at the same offset for this long stay in a segment
constexpr size_t kLeastStep = 32;         // OLD is indexed at every step-th offset,
constexpr size_t kMostIndexed = 1 << 22;  // at most this many of them

uint64_t WindowHash(const uint8_t* p) {
  uint64_t a, b;
  memcpy(&a, p, 8);
  memcpy(&b, p + 8, 8);
  const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full);
  return h ^ (h >> 29);
}

// OLD's offsets at every step-th place by the hash of their window; of equal
// windows the first offset is kept. A slot holds the hash's high half (never
// 0) and the offset.
class OldWindows {
 public:
  OldWindows(const uint8_t* old, size_t oldSize) : old_(old), oldSize_(oldSize) {
    const size_t step = std::max(kLeastStep, (oldSize + kMostIndexed - 1) / kMostIndexed);
    size_t count = oldSize >= kWindow ? (oldSize - kWindow) / step + 1 : 0;
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, 0);
    for (size_t offset = 0; offset + kWindow <= oldSize; offset += step) {
      const uint64_t h = WindowHash(old + offset);
      size_t i = h & mask_;
      while (slots_[i] != 0 && (slots_[i] >> 32) != (Tag(h) >> 32)) i = (i + 1) & mask_;
      if (slots_[i] == 0) slots_[i] = Tag(h) | offset;
    }
  }

  // The OLD offset whose window equals NEW's at p, or false.
  bool Find(const uint8_t* p, size_t* offset) const {
    const uint64_t h = WindowHash(p);
    for (size_t i = h & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
      if ((slots_[i] >> 32) != (Tag(h) >> 32)) continue;
      const size_t at = size_t(slots_[i] & 0xFFFFFFFFu);
      if (at + kWindow <= oldSize_ && memcmp(old_ + at, p, kWindow) == 0) {
        *offset = at;
        return true;
      }
      return false;  // one offset per hash: another window that hashes alike
    }
    return false;
  }

 private:
  // The hash's high half, never 0, in the high half of a slot.
  static uint64_t Tag(uint64_t h) { return (h | (uint64_t(1) << 32)) >> 32 << 32; }
  const uint8_t* old_;
  size_t oldSize_;
  size_t mask_ = 0;
  std::vector<uint64_t> slots_;
};

// Most bytes of the stride agree at this offset: a copy with substitutes
// takes it for less than a literal.
bool StrideMatches(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize, size_t at,
                   int64_t delta) {
  const int64_t from = int64_t(at) + delta;
  if (from < 0 || at >= newSize || size_t(from) >= oldSize) return false;
  const size_t length = std::min({kStride, newSize - at, oldSize - size_t(from)});
  return 2 * EncoderMismatches(old + from, nw + at, length) <= length;
}

// Follows a match from NEW offset `at` while its strides match or a short
// run of changed ones leads to matching ones; returns where it ends.
size_t Follow(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize, size_t at,
              int64_t delta) {
  for (;;) {
    if (StrideMatches(old, oldSize, nw, newSize, at, delta)) {
      at += kStride;
      if (at >= newSize) return newSize;
      continue;
    }
    size_t ahead = 1;
    while (ahead <= kMostHoleStrides &&
           !StrideMatches(old, oldSize, nw, newSize, at + ahead * kStride, delta))
      ++ahead;
    if (ahead <= kMostHoleStrides) {
      at += ahead * kStride;
      continue;
    }
    // The end: the bytes that still agree at the start of this stride.
    size_t from = size_t(int64_t(at) + delta);
    while (at < newSize && from < oldSize && nw[at] == old[from]) {
      ++at;
      ++from;
    }
    return at;
  }
}

}  // namespace

void EncoderDriftMapBuild(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize,
                          EncoderDriftMap* map) {
  map->segments.clear();
  if (oldSize < kWindow || newSize < kWindow) return;
  const OldWindows windows(old, oldSize);
  size_t lastEnd = 0, avoidUntil = 0;
  int64_t avoid = 0;
  for (size_t at = 0; at + kWindow <= newSize;) {
    size_t from = 0;
    if (!windows.Find(nw + at, &from)) {
      ++at;
      continue;
    }
    const int64_t delta = int64_t(from) - int64_t(at);
    // A segment that just ended is not taken up again at once: its changed
    // strides would only end it again.
    if (delta == avoid && at < avoidUntil) {
      ++at;
      continue;
    }
    size_t begin = at;
    while (begin > lastEnd && from > at - begin && nw[begin - 1] == old[from - (at - begin) - 1]) --begin;
    const size_t end = Follow(old, oldSize, nw, newSize, at + kWindow, delta);
    std::vector<EncoderDriftSegment>& segments = map->segments;
    if (!segments.empty() && segments.back().delta == delta)
      segments.back().end = end;
    else
      segments.push_back({begin, end, delta});
    lastEnd = end;
    avoid = delta;
    avoidUntil = end + kMostHoleStrides * kStride;
    at = std::max(end, at + 1);
  }
}

size_t EncoderDriftPosition(const EncoderDriftMap& map, size_t at, size_t oldSize, size_t fallback) {
  const auto after =
      std::upper_bound(map.segments.begin(), map.segments.end(), uint64_t(at),
                       [](uint64_t offset, const EncoderDriftSegment& s) { return offset < s.begin; });
  if (after == map.segments.begin()) return fallback;
  const int64_t position = int64_t(at) + (after - 1)->delta;
  return position >= 0 && uint64_t(position) <= oldSize ? size_t(position) : fallback;
}

void EncoderDriftLostBytes(const EncoderDriftMap& map, uint64_t lost[ZPF_MAX_BLOCK_SIZE + 1]) {
  // One offset is followed, as the planner does: its beam holds positions
  // near the copy it is making, never one it left megabytes ago that might
  // line up again later. Where a segment can be reached it is taken.
  lost[0] = 0;
  for (size_t blockSize = 1; blockSize <= ZPF_MAX_BLOCK_SIZE; ++blockSize) {
    int64_t delta = 0;
    uint64_t bytes = 0, end = 0;  // lost so far; where in NEW the last copy ended
    for (const EncoderDriftSegment& s : map.segments) {
      const uint64_t length = s.end - s.begin;
      const int64_t gap = delta - s.delta;
      // Lining up again takes as many literal bytes as the offsets differ:
      // those NEW holds since the last copy, and the segment's own first
      // bytes for the rest (after a deletion, say, and a larger insertion).
      const uint64_t between = s.begin - std::min(s.begin, end);
      const uint64_t shortfall = gap > 0 && uint64_t(gap) > between ? uint64_t(gap) - between : 0;
      if (gap == 0 || int64_t(s.begin) + s.delta <= int64_t(ZPF_MAX_JUMP)) {
        end = s.end;
      } else if (gap > 0 && uint64_t(gap) % blockSize == 0 && shortfall < length) {
        bytes += shortfall;
        end = s.end;
      } else {
        bytes += length;
        continue;
      }
      delta = s.delta;
    }
    lost[blockSize] = bytes;
  }
}
