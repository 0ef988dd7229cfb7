// A ZPF patch as six streams that compress better apart than the patch
// does whole, and the walk over its blocks that puts them back together.
//
// A patch is its header and strings, the control bitmap, and the data area.
// The bitmap packs each block's code, a jump's 24-bit target and a
// substitute's flag per byte into one run of bits that no byte boundary
// lines up with; the data area interleaves the replacement bytes of
// substitute blocks (a few changed bytes inside old code) with the bytes of
// literal blocks (new code). Apart and byte-aligned, each compresses well:
//
//   head         header and strings: everything before the bitmap
//   codes        each block's code (the applier's 0..3), four to a byte,
//                the first in the lowest bits
//   jumps        each jump's target, 3 bytes little-endian, as the distance
//                from where OLD is read next (modulo 2^24), mostly small
//   flags        each substitute block's flags, the first in the lowest
//                bit of a byte of its own; then the bitmap's bits after the
//                last block the same way
//   substitutes  the replacement bytes of the substitute blocks, in order
//   literals     the bytes of the literal blocks, in order, then whatever
//                follows the last block's bytes in the data area
//
// The patch is rebuilt front to back: the head, the bitmap from the codes,
// jumps and flags, then the data area, the codes and flags read a second
// time to say which stream each byte comes from. Only patches without a
// password are split (their bitmap is not scrambled) and only those whose
// data area follows the bitmap directly and whose blocks find every bit
// and byte they take. Buffers only; nothing here calls the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zpf/format.h"

enum ZpfStream : int {
  ZPF_STREAM_HEAD = 0,
  ZPF_STREAM_CODES = 1,
  ZPF_STREAM_JUMPS = 2,
  ZPF_STREAM_FLAGS = 3,
  ZPF_STREAM_SUBSTITUTES = 4,
  ZPF_STREAM_LITERALS = 5,
};
constexpr int ZPF_STREAM_COUNT = 6;

// Header, three names of at most 255 and a comment of at most 2047.
constexpr size_t ZPF_MOST_HEAD = 128 + 3 * 255 + 2047;

// Where a walk over the blocks stands, and what the header sets for it.
struct ZpfBlockWalk {
  uint32_t blockSize = 0;
  uint32_t newSize = 0;
  uint32_t blockCount = 0;
  uint64_t controlBits = 0;  // bits in the bitmap
  uint32_t block = 0;        // blocks walked
  uint32_t total = 0;        // NEW bytes they make
  uint64_t bit = 0;          // bitmap bits they take
  uint64_t oldNext = 0;      // where the applier reads OLD next

  // The NEW bytes of the next block.
  uint32_t Length() const { return blockSize < newSize - total ? blockSize : newSize - total; }
  // The bitmap bits of the next block with this code: two for the code,
  // then a jump's target or a substitute's flags.
  uint32_t Bits(int code) const {
    return 2 + (code == ZPF_OP_JUMP ? 24 : code == ZPF_OP_SUBSTITUTE ? Length() : 0);
  }
  // Past the next block; `target` is a jump's. OLD is read on from the
  // last read, after a jump from its target; a literal reads none of it.
  void Advance(int code, uint32_t target) {
    uint32_t length = Length();
    bit += Bits(code);
    if (code == ZPF_OP_JUMP) oldNext = target;
    if (code != ZPF_OP_LITERAL) oldNext += length;
    total += length;
    ++block;
  }
};

// The length of the codes stream of blockCount blocks.
inline uint64_t ZpfCodesSize(uint32_t blockCount) { return (uint64_t(blockCount) + 3) / 4; }

// Checks that a head (the header and its strings, whole) makes a patch
// that splits, and sets up the walk over its blocks.
bool ZpfStreamsStart(const uint8_t* head, size_t headSize, ZpfBlockWalk* walk);

// The six streams of a patch; false (streams cleared) when it cannot be
// split exactly.
bool ZpfSplitStreams(const uint8_t* patch, size_t size, std::vector<uint8_t> streams[ZPF_STREAM_COUNT]);
