// Byte-exact encoding of the packed 128-byte ZPF header.
#include "zpf/format.h"

#include <cstring>

namespace {

// Field offsets in the packed header.
constexpr size_t kMagic = 0x00, kVersion = 0x04, kAuthorNameLength = 0x0A, kOldCrc = 0x0B, kUnused0F = 0x0F,
                 kOldNameLength = 0x13, kNewAccessTime = 0x14, kNewOtherTime = 0x18, kNewWriteTime = 0x1C,
                 kNewCrc = 0x20, kUnused24 = 0x24, kNewNameLength = 0x28, kBlockSize = 0x29, kNewSize = 0x2B,
                 kControlLength = 0x2F, kBlockCount = 0x33, kDataOffset = 0x37, kCommentLength = 0x3B,
                 kPasswordCrc = 0x3D, kUnused41 = 0x41, kUnused45 = 0x45, kBanner = 0x46;
// The banner is the last field, so its offset plus its size must come to exactly ZPF_HEADER_SIZE;
// this checks that the offsets span the whole header.
static_assert(kBanner + sizeof(ZPF_HEADER::banner) == ZPF_HEADER_SIZE, "header layout");

// Writes little-endian, low byte first, whatever the host's byte order: 0x1234 at 0x29 puts 0x34
// at 0x29 and 0x12 at 0x2A.
void Put16(uint8_t* out, size_t at, uint16_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}

// Byte i takes bits 8i to 8i+7, so 0x11223344 is written as 44 33 22 11.
void Put32(uint8_t* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

uint16_t Get16(const uint8_t* in, size_t at) { return uint16_t(in[at] | in[at + 1] << 8); }

// Each byte is cast to uint32_t before it is shifted, so shifting the top byte by 24 stays in
// unsigned arithmetic.
uint32_t Get32(const uint8_t* in, size_t at) {
  return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
         uint32_t(in[at + 3]) << 24;
}

}  // namespace

// Stores one field at a time instead of copying the struct, so struct padding and host byte order
// cannot change the layout; several fields sit at odd offsets, such as oldCrc at 0x0B.
void ZpfEncodeHeader(const ZPF_HEADER& h, uint8_t out[ZPF_HEADER_SIZE]) {
  memcpy(out + kMagic, h.magic, sizeof h.magic);
  memcpy(out + kVersion, h.version, sizeof h.version);
  out[kAuthorNameLength] = h.authorNameLength;
  Put32(out, kOldCrc, h.oldCrc);
  Put32(out, kUnused0F, h.unused0F);
  out[kOldNameLength] = h.oldNameLength;
  Put32(out, kNewAccessTime, h.newAccessTime);
  Put32(out, kNewOtherTime, h.newOtherTime);
  Put32(out, kNewWriteTime, h.newWriteTime);
  Put32(out, kNewCrc, h.newCrc);
  Put32(out, kUnused24, h.unused24);
  out[kNewNameLength] = h.newNameLength;
  Put16(out, kBlockSize, h.blockSize);
  Put32(out, kNewSize, h.newSize);
  Put32(out, kControlLength, h.controlLength);
  Put32(out, kBlockCount, h.blockCount);
  Put32(out, kDataOffset, h.dataOffset);
  Put16(out, kCommentLength, h.commentLength);
  Put32(out, kPasswordCrc, h.passwordCrc);
  Put32(out, kUnused41, h.unused41);
  out[kUnused45] = h.unused45;
  memcpy(out + kBanner, h.banner, sizeof h.banner);
}

// Reverses ZpfEncodeHeader field for field, so decoding encoded bytes gives back the same values.
void ZpfDecodeHeader(const uint8_t in[ZPF_HEADER_SIZE], ZPF_HEADER* h) {
  memcpy(h->magic, in + kMagic, sizeof h->magic);
  memcpy(h->version, in + kVersion, sizeof h->version);
  h->authorNameLength = in[kAuthorNameLength];
  h->oldCrc = Get32(in, kOldCrc);
  h->unused0F = Get32(in, kUnused0F);
  h->oldNameLength = in[kOldNameLength];
  h->newAccessTime = Get32(in, kNewAccessTime);
  h->newOtherTime = Get32(in, kNewOtherTime);
  h->newWriteTime = Get32(in, kNewWriteTime);
  h->newCrc = Get32(in, kNewCrc);
  h->unused24 = Get32(in, kUnused24);
  h->newNameLength = in[kNewNameLength];
  h->blockSize = Get16(in, kBlockSize);
  h->newSize = Get32(in, kNewSize);
  h->controlLength = Get32(in, kControlLength);
  h->blockCount = Get32(in, kBlockCount);
  h->dataOffset = Get32(in, kDataOffset);
  h->commentLength = Get16(in, kCommentLength);
  h->passwordCrc = Get32(in, kPasswordCrc);
  h->unused41 = Get32(in, kUnused41);
  h->unused45 = in[kUnused45];
  memcpy(h->banner, in + kBanner, sizeof h->banner);
}

// The sum is taken in uint32_t, so the largest possible total, three 255-byte names and a
// 65535-byte comment, does not wrap.
uint32_t ZpfStringsLength(const ZPF_HEADER& h) {
  return uint32_t(h.authorNameLength) + h.oldNameLength + h.newNameLength + h.commentLength;
}

// The strings come directly after the header and the control bitmap comes after them: a 128-byte
// header with names of 3, 4 and 5 bytes and a 10-byte comment puts the bitmap at 150.
uint64_t ZpfBitmapOffset(const ZPF_HEADER& h) { return ZPF_HEADER_SIZE + uint64_t(ZpfStringsLength(h)); }

bool ZpfHeaderWithinLimits(const ZPF_HEADER& h, uint64_t fileSize) {
  if (h.blockSize > ZPF_MAX_BLOCK_SIZE || h.commentLength > ZPF_MAX_COMMENT_LENGTH) return false;
  // The sum is computed in 64 bits, so a large controlLength cannot wrap around and pass the
  // check.
  if (fileSize < ZpfBitmapOffset(h) + h.controlLength) return false;
  // Every block needs at least its 2-bit code, so controlLength bytes must hold 2 bits per block:
  // a controlLength of 3 allows at most 12 blocks.
  return uint64_t(h.blockCount) * 2 <= uint64_t(h.controlLength) * 8;
}
