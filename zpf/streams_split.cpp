// Splitting a ZPF patch into its streams (see streams.h). The packer's
// part alone: the utility only puts streams together.
#include <algorithm>
#include <cstring>

#include "zpf/format.h"
#include "zpf/streams.h"

namespace {

// Bits of the bitmap, the first in the lowest place; count <= 57.
uint64_t BitsAt(const uint8_t* bitmap, uint64_t bit, uint32_t count) {
  uint64_t value = 0;
  // Bit n sits in byte n/8 at position n%8, lowest first; bit 10, for instance, is bit 2 of byte
  // 1.
  for (uint32_t i = 0; i < count; ++i, ++bit) value |= uint64_t(bitmap[bit / 8] >> (bit & 7) & 1) << i;
  return value;
}

// count bits of the bitmap into bytes of their own, the first lowest.
void PutBits(const uint8_t* bitmap, uint64_t bit, uint64_t count, std::vector<uint8_t>* out) {
  // Packs up to 8 bits per output byte, so 11 bits become two bytes: 8 bits, then 3 bits in the
  // low end of the second.
  while (count > 0) {
    uint32_t take = uint32_t(std::min<uint64_t>(count, 8));
    out->push_back(uint8_t(BitsAt(bitmap, bit, take)));
    bit += take;
    count -= take;
  }
}

// Counts the clear bits; Split takes one data byte per zero flag of a substitute block.
uint32_t ZerosIn(const uint8_t* bitmap, uint64_t bit, uint32_t count) {
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < count; ++i, ++bit) zeros += (bitmap[bit / 8] >> (bit & 7) & 1) == 0 ? 1 : 0;
  return zeros;
}

bool Split(const uint8_t* patch, size_t size, std::vector<uint8_t> streams[ZPF_STREAM_COUNT]) {
  if (size < ZPF_HEADER_SIZE) return false;
  ZPF_HEADER header;
  ZpfDecodeHeader(patch, &header);
  uint64_t headSize = ZpfBitmapOffset(header);
  if (headSize + header.controlLength > size) return false;
  ZpfBlockWalk walk;
  if (!ZpfStreamsStart(patch, size_t(headSize), &walk)) return false;
  const uint8_t* bitmap = patch + headSize;
  const uint8_t* data = bitmap + header.controlLength;
  // ZpfStreamsStart has proved dataOffset is the bitmap's end, and the check above keeps that
  // within size, so this cannot wrap.
  const size_t dataSize = size - size_t(header.dataOffset);
  size_t used = 0;
  std::vector<uint8_t>& codes = streams[ZPF_STREAM_CODES];
  while (walk.block < walk.blockCount) {
    if (walk.controlBits - walk.bit < 2) return false;
    // The first bit read is the code's high bit: bits 1 then 0 give code 2.
    int code = int(BitsAt(bitmap, walk.bit, 1) << 1 | BitsAt(bitmap, walk.bit + 1, 1));
    // The applier would read 0 bits or bytes past the ends.
    if (walk.controlBits - walk.bit < walk.Bits(code)) return false;
    uint32_t length = walk.Length();
    uint32_t target = 0;
    size_t take = 0;
    std::vector<uint8_t>* to = &streams[ZPF_STREAM_LITERALS];
    // Four codes per byte, so a new byte starts at blocks 0, 4, 8; block 5 lands in bits 2-3 of
    // byte 1.
    if (walk.block % 4 == 0) codes.push_back(0);
    codes.back() = uint8_t(codes.back() | code << (2 * (walk.block % 4)));
    if (code == ZPF_OP_JUMP) {
      target = uint32_t(BitsAt(bitmap, walk.bit + 2, 24));
      // Stored modulo 2^24: with oldNext 0x100 and target 0xF0 the distance is 0xFFFFF0.
      uint32_t distance = uint32_t(target - walk.oldNext) & ZPF_MAX_JUMP;
      for (int i = 0; i < 3; ++i) streams[ZPF_STREAM_JUMPS].push_back(uint8_t(distance >> (8 * i)));
    } else if (code == ZPF_OP_SUBSTITUTE) {
      PutBits(bitmap, walk.bit + 2, length, &streams[ZPF_STREAM_FLAGS]);
      take = ZerosIn(bitmap, walk.bit + 2, length);
      to = &streams[ZPF_STREAM_SUBSTITUTES];
    } else if (code == ZPF_OP_LITERAL) {
      take = length;
    }
    // Compares against what remains rather than used + take, so the sum cannot overflow.
    if (take > dataSize - used) return false;
    to->insert(to->end(), data + used, data + used + take);
    used += take;
    walk.Advance(code, target);
  }
  // The bits after the last block follow the substitute flags, so the bitmap rebuilds bit for bit.
  PutBits(bitmap, walk.bit, walk.controlBits - walk.bit, &streams[ZPF_STREAM_FLAGS]);
  streams[ZPF_STREAM_LITERALS].insert(streams[ZPF_STREAM_LITERALS].end(), data + used, data + dataSize);
  streams[ZPF_STREAM_HEAD].assign(patch, bitmap);
  return true;
}

}  // namespace

bool ZpfSplitStreams(const uint8_t* patch, size_t size, std::vector<uint8_t> streams[ZPF_STREAM_COUNT]) {
  // Cleared before and after a failed split, so a false result never leaves part of a split
  // behind.
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) streams[i].clear();
  if (Split(patch, size, streams)) return true;
  for (int i = 0; i < ZPF_STREAM_COUNT; ++i) streams[i].clear();
  return false;
}
