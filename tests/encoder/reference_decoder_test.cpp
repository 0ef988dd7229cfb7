// The reference reading must itself be right before it can judge the builder.
#include <gtest/gtest.h>

#include "tests/encoder/reference_decoder.h"

namespace {

// A header with the given fields, no strings.
Bytes Header(uint16_t blockSize, uint32_t newSize, uint32_t blockCount, uint32_t controlLength) {
  Bytes p(128, 0);
  std::copy_n(
      "ZPF\0"
      "1.50\0",
      9, p.begin());
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(0x29, blockSize, 2);
  put(0x2B, newSize, 4);
  put(0x2F, controlLength, 4);
  put(0x33, blockCount, 4);
  put(0x37, 128 + controlLength, 4);
  return p;
}

TEST(ReferenceDecoder, ReadsTheFormatsWorkedExample) {
  // Block size 4, NEW 6 bytes in blocks of 4, 2 and 0; bitmap 41 00 00 18, one data byte.
  Bytes patch = Header(4, 6, 3, 4);
  for (uint8_t b : {0x41, 0x00, 0x00, 0x18, 0xDD}) patch.push_back(b);
  Bytes old(32);
  for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i);
  DecodedPatch d;
  std::string why;
  ASSERT_TRUE(ReferenceDecode(patch, old, 0, &d, &why)) << why;
  EXPECT_EQ(d.newData, (Bytes{16, 17, 18, 19, 20, 0xDD}));
  EXPECT_EQ(d.opCount[2], 1u);
  EXPECT_EQ(d.opCount[1], 1u);
  EXPECT_EQ(d.opCount[0], 1u);
  EXPECT_EQ(d.controlBitsUsed, 32u);
}

TEST(ReferenceDecoder, RefusesWhatReadsOutsideItsInput) {
  Bytes old(8, 7);
  const struct {
    const char* name;
    Bytes control;
    uint32_t newSize;
  } cases[] = {
      {"bitmap ends inside a code", {}, 4},
      {"copy past OLD", {0x00}, 12},        // code 0 for a block of 4, then beyond OLD's 8 bytes
      {"literal without data", {0x03}, 4},  // code 3, no data bytes
  };
  for (const auto& c : cases) {
    Bytes patch = Header(4, c.newSize, (c.newSize + 3) / 4, uint32_t(c.control.size()));
    patch.insert(patch.end(), c.control.begin(), c.control.end());
    DecodedPatch d;
    std::string why;
    EXPECT_FALSE(ReferenceDecode(patch, old, 0, &d, &why)) << c.name;
  }
}

}  // namespace
