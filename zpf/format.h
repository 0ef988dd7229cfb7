// The ZPF file layout shared by the applier and the encoder: the packed
// 128-byte header, encoded and decoded byte by byte (little-endian, unaligned).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ZPF_HEADER_SIZE = 128;
constexpr uint32_t ZPF_MAX_BLOCK_SIZE = 256;
constexpr uint32_t ZPF_MAX_COMMENT_LENGTH = 2047;
constexpr uint32_t ZPF_MAX_JUMP = 0xFFFFFF;  // a code-2 jump reaches OLD offsets 0..16,777,215

// Operation codes of a block.
constexpr int ZPF_OP_COPY = 0;        // next len bytes of OLD
constexpr int ZPF_OP_SUBSTITUTE = 1;  // OLD bytes, flagged ones replaced from the data area
constexpr int ZPF_OP_JUMP = 2;        // 24-bit OLD position, then copy
constexpr int ZPF_OP_LITERAL = 3;     // len bytes of the data area

struct ZPF_HEADER {
  char magic[4];             // 0x00 "ZPF\0"
  char version[6];           // 0x04 "1.50\0" and one unexamined byte
  uint8_t authorNameLength;  // 0x0A
  uint32_t oldCrc;           // 0x0B
  uint32_t unused0F;         // 0x0F
  uint8_t oldNameLength;     // 0x13
  uint32_t newAccessTime;    // 0x14
  uint32_t newOtherTime;     // 0x18
  uint32_t newWriteTime;     // 0x1C
  uint32_t newCrc;           // 0x20
  uint32_t unused24;         // 0x24
  uint8_t newNameLength;     // 0x28
  uint16_t blockSize;        // 0x29
  uint32_t newSize;          // 0x2B
  uint32_t controlLength;    // 0x2F
  uint32_t blockCount;       // 0x33
  uint32_t dataOffset;       // 0x37
  uint16_t commentLength;    // 0x3B
  uint32_t passwordCrc;      // 0x3D
  uint32_t unused41;         // 0x41
  uint8_t unused45;          // 0x45
  char banner[58];           // 0x46
};

void ZpfEncodeHeader(const ZPF_HEADER& header, uint8_t out[ZPF_HEADER_SIZE]);
void ZpfDecodeHeader(const uint8_t in[ZPF_HEADER_SIZE], ZPF_HEADER* header);

// Total length of the four strings that follow the header.
uint32_t ZpfStringsLength(const ZPF_HEADER& header);
// Offset of the control bitmap: right behind the header and the strings.
uint64_t ZpfBitmapOffset(const ZPF_HEADER& header);

// True when a header with a valid magic and version can be read and applied
// without overrunning a buffer or looping without bound: block size and
// comment within their limits, header, strings and control bitmap inside a
// file of fileSize bytes, and no more blocks than the bitmap has room for
// (each block takes at least its two code bits).
bool ZpfHeaderWithinLimits(const ZPF_HEADER& header, uint64_t fileSize);
