/*
 * Checks the packed header codec and its guard. DistinctHeader fills each field with a different
 * value, ZpfEncodeHeader writes it into ZPF_HEADER_SIZE bytes that are read back little-endian at
 * fixed offsets, and ZpfDecodeHeader must round-trip those bytes exactly. ZpfBitmapOffset must
 * place the bitmap 128 bytes in plus the four strings, and ZpfHeaderWithinLimits must accept or
 * reject variants of one base header against a given file size.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/zpf/patch_builder.h"
#include "zpf/format.h"

namespace {

// Every field gets a distinct value so that a field written at a wrong
// offset or with a wrong width shows.
ZPF_HEADER DistinctHeader() {
  ZPF_HEADER h{};
  memcpy(h.magic, "ZPF", 4);
  // The 0x7E behind the NUL shows whether all six version bytes are copied rather than a string up
  // to its terminator.
  memcpy(h.version, "1.50\0\x7E", 6);
  h.authorNameLength = 0xA1;
  h.oldCrc = 0x11223344;
  h.unused0F = 0x55667788;
  h.oldNameLength = 0xA2;
  h.newAccessTime = 0x99AABBCC;
  h.newOtherTime = 0xDDEEFF01;
  h.newWriteTime = 0x02030405;
  h.newCrc = 0x06070809;
  h.unused24 = 0x0A0B0C0D;
  h.newNameLength = 0xA3;
  h.blockSize = 0x0E0F;
  h.newSize = 0x10203040;
  h.controlLength = 0x50607080;
  h.blockCount = 0x90A0B0C0;
  h.dataOffset = 0x0D0E0F10;
  h.commentLength = 0x1112;
  h.passwordCrc = 0x13141516;
  h.unused41 = 0x17181920;
  h.unused45 = 0xA4;
  memset(h.banner, 'b', sizeof h.banner);
  return h;
}

struct FieldAt {
  size_t offset;
  int size;
  uint32_t value;
};

TEST(Format, FieldsSitAtTheirPackedOffsetsLittleEndian) {
  uint8_t bytes[ZPF_HEADER_SIZE];
  ZpfEncodeHeader(DistinctHeader(), bytes);
  // Offset, width in bytes, expected value; the fields are packed without padding, so oldCrc sits
  // at 0x0B directly after the one-byte authorNameLength at 0x0A.
  const FieldAt fields[] = {
      {0x0A, 1, 0xA1},       {0x0B, 4, 0x11223344}, {0x0F, 4, 0x55667788}, {0x13, 1, 0xA2},
      {0x14, 4, 0x99AABBCC}, {0x18, 4, 0xDDEEFF01}, {0x1C, 4, 0x02030405}, {0x20, 4, 0x06070809},
      {0x24, 4, 0x0A0B0C0D}, {0x28, 1, 0xA3},       {0x29, 2, 0x0E0F},     {0x2B, 4, 0x10203040},
      {0x2F, 4, 0x50607080}, {0x33, 4, 0x90A0B0C0}, {0x37, 4, 0x0D0E0F10}, {0x3B, 2, 0x1112},
      {0x3D, 4, 0x13141516}, {0x41, 4, 0x17181920}, {0x45, 1, 0xA4},
  };
  for (const FieldAt& field : fields) {
    uint32_t value = 0;
    // Byte i is shifted by 8*i, so blockSize 0x0E0F at 0x29 must appear as the bytes 0F then 0E.
    for (int i = 0; i < field.size; ++i) value |= uint32_t(bytes[field.offset + i]) << (8 * i);
    EXPECT_EQ(value, field.value) << "offset 0x" << std::hex << field.offset;
  }
  // The literal is split after "ZPF\0" because "\01" would otherwise be read as one octal escape.
  EXPECT_EQ(memcmp(bytes,
                   "ZPF\0"
                   "1.50\0\x7E",
                   10),
            0);
  // The banner fills from 0x46 to the end; its first and last bytes are checked.
  EXPECT_EQ(bytes[0x46], 'b');
  EXPECT_EQ(bytes[ZPF_HEADER_SIZE - 1], 'b');
}

TEST(Format, DecodeReversesEncode) {
  uint8_t bytes[ZPF_HEADER_SIZE];
  ZpfEncodeHeader(DistinctHeader(), bytes);
  ZPF_HEADER decoded;
  ZpfDecodeHeader(bytes, &decoded);
  // Re-encoding the decoded header and comparing all bytes covers every field, including the
  // banner, not only the two checked below.
  uint8_t again[ZPF_HEADER_SIZE];
  ZpfEncodeHeader(decoded, again);
  EXPECT_EQ(memcmp(bytes, again, ZPF_HEADER_SIZE), 0);
  EXPECT_EQ(decoded.blockCount, 0x90A0B0C0u);
  EXPECT_EQ(decoded.passwordCrc, 0x13141516u);
}

TEST(Format, BitmapStartsBehindTheStrings) {
  ZPF_HEADER h{};
  EXPECT_EQ(ZpfBitmapOffset(h), 128u);
  h.authorNameLength = 255;
  h.oldNameLength = 255;
  h.newNameLength = 255;
  h.commentLength = 2047;
  // With every length at its maximum the offset is 128 + 765 + 2047 = 2940.
  EXPECT_EQ(ZpfBitmapOffset(h), 128u + 3 * 255 + 2047);
}

struct LimitCase {
  const char* name;
  void (*change)(ZPF_HEADER*);
  uint64_t fileSize;
  bool within;
};

void Keep(ZPF_HEADER*) {}

TEST(Format, LimitsGuardBuffersAndTheBlockLoop) {
  // Base: 4 strings of 10, bitmap of 8 bytes, 32 blocks of 256 bytes.
  const LimitCase cases[] = {
      {"base", Keep, 128 + 40 + 8, true},
      {"block size 256", [](ZPF_HEADER* h) { h->blockSize = 256; }, 176, true},
      {"block size 257", [](ZPF_HEADER* h) { h->blockSize = 257; }, 176, false},
      {"block size 0", [](ZPF_HEADER* h) { h->blockSize = 0; }, 176, true},
      {"comment 2047", [](ZPF_HEADER* h) { h->commentLength = 2047; }, 128 + 30 + 2047 + 8, true},
      {"comment 2048", [](ZPF_HEADER* h) { h->commentLength = 2048; }, 128 + 30 + 2048 + 8, false},
      {"file shorter than header", [](ZPF_HEADER* h) { *h = ZPF_HEADER{}; }, 127, false},
      {"bitmap one byte short", Keep, 128 + 40 + 7, false},
      {"blocks fill the bitmap", [](ZPF_HEADER* h) { h->blockCount = 32; }, 176, true},
      {"one block too many", [](ZPF_HEADER* h) { h->blockCount = 33; }, 176, false},
      {"billions of blocks", [](ZPF_HEADER* h) { h->blockCount = 0xFFFFFFFF; }, 176, false},
      {"huge bitmap", [](ZPF_HEADER* h) { h->controlLength = 0xFFFFFFFF; }, 176, false},
  };
  for (const LimitCase& c : cases) {
    ZPF_HEADER h{};
    // Base: four strings of 10 plus an 8-byte bitmap make exactly 176 bytes, so "bitmap one byte
    // short" at 175 fails; 20 blocks stay under the 32 that case "blocks fill the bitmap" shows as
    // the ceiling.
    h.authorNameLength = h.oldNameLength = h.newNameLength = 10;
    h.commentLength = 10;
    h.blockSize = 256;
    h.controlLength = 8;
    h.blockCount = 20;
    // Each case changes one field of the base, and cases that grow the comment grow fileSize with
    // it, so only the limit under test can reject.
    c.change(&h);
    EXPECT_EQ(ZpfHeaderWithinLimits(h, c.fileSize), c.within) << c.name;
  }
}

}  // namespace
