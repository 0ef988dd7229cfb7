#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/zpf/patch_builder.h"
#include "zpf/engine_state.h"
#include "zpf/zpf.h"

namespace {

constexpr uint32_t kCheckValue = 0xCBF43926;  // CRC-32 of "123456789"

TEST(Crc, CheckValueInEveryForm) {
  EXPECT_EQ(Crc(ToBytes("123456789")), kCheckValue);
  EXPECT_EQ(CrcOfString("123456789"), kCheckValue);
  EXPECT_EQ(CrcOfBuffer("123456789", 9, 0), kCheckValue);
  TempDir dir;
  WriteFile(dir / "digits", ToBytes("123456789"));
  EXPECT_EQ(CrcOfFile(dir.Str("digits").c_str()), kCheckValue);
}

TEST(Crc, NothingGivesZero) {
  TempDir dir;
  WriteFile(dir / "empty", {});
  EXPECT_EQ(CrcOfString(""), 0u);
  EXPECT_EQ(CrcOfFile(dir.Str("empty").c_str()), 0u);
  EXPECT_EQ(CrcOfFile(dir.Str("missing").c_str()), 0u);
  EXPECT_EQ(CrcOfBuffer(nullptr, 0, 0), 0u);
}

TEST(Crc, UpdateUsesOnlyTheLowEightBits) { EXPECT_EQ(CrcUpdate(0x141, 0), CrcUpdate(0x41, 0)); }

// The wide paths (eight bytes a step, and parallel lanes from 512 bytes on)
// must give the byte-at-a-time value at every length and alignment, and
// continue from any finished value.
TEST(Crc, BufferMatchesFoldingAtEveryLengthAndSplit) {
  Bytes bytes = PatternBytes(1200, 7);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; offset + length <= bytes.size(); ++length) {
      Bytes slice(bytes.begin() + offset, bytes.begin() + offset + length);
      ASSERT_EQ(CrcOfBuffer(bytes.data() + offset, length, 0), Crc(slice)) << offset << "+" << length;
    }
  }
  for (size_t split = 0; split <= bytes.size(); split += 37) {
    uint32_t first = CrcOfBuffer(bytes.data(), split, 0);
    EXPECT_EQ(CrcOfBuffer(bytes.data() + split, bytes.size() - split, first), Crc(bytes));
  }
}

// Each carry-less multiplication way the processor has, against the tables:
// every length to 4096 from starts off any alignment, and continued from a
// value that is not 0.
TEST(Crc, FastWaysEqualTheTables) {
  if (!ZpfCrcHasClmul()) GTEST_SKIP() << "this processor has no carry-less multiplication";
  Bytes bytes = PatternBytes(4096 + 16, 9);
  for (ZpfCrcWay way : {ZPF_CRC_BY_CLMUL, ZPF_CRC_BY_WIDE_CLMUL}) {
    if (way == ZPF_CRC_BY_WIDE_CLMUL && !ZpfCrcHasWideClmul()) continue;
    for (size_t offset : {0, 1, 3, 7, 8, 13, 15}) {
      for (size_t length = 0; length <= 4096; ++length) {
        const uint8_t* start = bytes.data() + offset;
        for (uint32_t from : {0u, 0x12345678u})
          ASSERT_EQ(ZpfCrcOfBufferBy(way, start, length, from), ZpfCrcOfBufferByTable(start, length, from))
              << "way " << way << ", " << offset << "+" << length << " from " << from;
      }
    }
  }
  Bytes big = PatternBytes(100000, 10);
  EXPECT_EQ(CrcOfBuffer(big.data() + 5, big.size() - 5, 0),
            ZpfCrcOfBufferByTable(big.data() + 5, big.size() - 5, 0));
}

// Which way a buffer takes, against the processor's own feature flags as
// the kernel lists them: a detection that misses a way the processor has
// gives the same values at a fraction of the speed, which no value test sees.
TEST(Crc, TheWidestWayTheProcessorHasIsTaken) {
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string flag; words >> flag;) flags.insert(flag);
    break;
  }
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  const bool clmul = flags.count("pclmulqdq") != 0;
  const bool wide = clmul && flags.count("vpclmulqdq") && flags.count("avx512f") && flags.count("avx512vl");
  EXPECT_EQ(ZpfCrcHasClmul(), clmul);
  EXPECT_EQ(ZpfCrcHasWideClmul(), wide);
  const ZpfCrcWay widest = wide ? ZPF_CRC_BY_WIDE_CLMUL : clmul ? ZPF_CRC_BY_CLMUL : ZPF_CRC_BY_TABLES;
  EXPECT_EQ(ZpfCrcWayFor(1 << 20), widest);
  EXPECT_EQ(ZpfCrcWayFor(4096), widest);
  EXPECT_EQ(ZpfCrcWayFor(100), clmul ? ZPF_CRC_BY_CLMUL : ZPF_CRC_BY_TABLES);
  EXPECT_EQ(ZpfCrcWayFor(15), ZPF_CRC_BY_TABLES);
#else
  GTEST_SKIP() << "the carry-less ways exist on x86-64 only; flags are read on Linux";
#endif
}

TEST(Crc, FileLargerThanOneReadMatchesTheBuffer) {
  TempDir dir;
  Bytes bytes = PatternBytes(200000, 3);
  WriteFile(dir / "big", bytes);
  EXPECT_EQ(CrcOfFile(dir.Str("big").c_str()), Crc(bytes));
}

TEST(Crc, HighCharactersDoNotDependOnCharSignedness) {
  const char text[] = {char(0xE9), char(0x80), char(0xFF), 0};
  uint32_t expected = Crc({0xE9, 0x80, 0xFF});
  EXPECT_EQ(CrcOfString(text), expected);
  EXPECT_EQ(PasswordKey(text), CrcUpdate(0xFF, CrcUpdate(0x80, CrcUpdate(0xE9, 0)) ^ 1) ^ 2);
}

TEST(PasswordKey, FollowsTheIndexXor) {
  EXPECT_EQ(PasswordKey(""), 0u);
  EXPECT_EQ(PasswordKey("x"), CrcOfString("x"));
  EXPECT_EQ(PasswordKey("xy"), CrcOfString("xy") ^ 1u);
  EXPECT_NE(PasswordKey("secret"), CrcOfString("secret"));
}

}  // namespace
