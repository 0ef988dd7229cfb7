// Where NEW's bytes lie in an OLD larger than a jump reaches (16 MiB). Past
// that point a plan can only go on copying: literal blocks leave the OLD
// position where it is, so after an insertion the copy lines up again only
// when the inserted bytes fill whole blocks, and after a deletion never. The
// map gives the planner the offset between NEW and OLD at any point, so that
// pieces planned on their own start in line, and tells for every block size
// how much of NEW it cannot reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zpf/format.h"

// NEW[begin, end) matches OLD at NEW offset + delta, perhaps with a few bytes
// changed here and there.
struct EncoderDriftSegment {
  uint64_t begin, end;
  int64_t delta;
};

struct EncoderDriftMap {
  std::vector<EncoderDriftSegment> segments;  // in NEW order, not overlapping
};

// True when OLD reaches past the jumps: only then does the map tell anything.
inline bool EncoderDriftMatters(size_t oldSize) { return oldSize > size_t(ZPF_MAX_JUMP) + 1; }

// Finds the segments: OLD is indexed at every `step`-th offset by its next 32
// bytes, NEW is looked up at every offset until a match, and a match is
// followed 256 bytes at a time while most bytes agree.
void EncoderDriftMapBuild(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize,
                          EncoderDriftMap* map);

// The OLD position that NEW offset `at` matches by the segment that holds it
// or the last one before it; `fallback` when there is none or it falls
// outside OLD.
size_t EncoderDriftPosition(const EncoderDriftMap& map, size_t at, size_t oldSize, size_t fallback);

// For every block size 1..ZPF_MAX_BLOCK_SIZE, the bytes of NEW in segments
// that a plan at that size cannot reach: a segment is reached by a jump when
// it starts within a jump's reach, otherwise only from the one last copied
// from, when its OLD offset exceeds the segment's by whole blocks (the
// inserted bytes taken as literals between them). lost[0] is unused.
void EncoderDriftLostBytes(const EncoderDriftMap& map, uint64_t lost[ZPF_MAX_BLOCK_SIZE + 1]);
