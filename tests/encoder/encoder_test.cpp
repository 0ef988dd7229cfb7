// The builder on memory buffers, judged by the reference reading of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/bundle.h"
#include "tests/encoder/reference_decoder.h"
#include "zpf/encoder.h"
#include "zpf/encoder_plan.h"
#include "zpf/zpf.h"

namespace {

struct Built {
  int status;
  Bytes patch;
  ZpfEncodeStats stats;
};

Built Build(const Bytes& old, const Bytes& nw, ZpfEncodeOptions options = {}) {
  Built b;
  b.status = ZpfEncode(old.data(), old.size(), nw.data(), nw.size(), options, &b.patch, &b.stats);
  return b;
}

// Builds, decodes with the reference reading, and expects NEW back.
DecodedPatch RoundTrip(const Bytes& old, const Bytes& nw, const ZpfEncodeOptions& options = {}) {
  Built b = Build(old, nw, options);
  EXPECT_EQ(b.status, ZPF_ENCODE_OK);
  DecodedPatch d;
  std::string why;
  uint8_t key = options.password[0] ? uint8_t(PasswordKey(options.password)) : 0;
  EXPECT_TRUE(ReferenceDecode(b.patch, old, key, &d, &why)) << why;
  EXPECT_TRUE(d.newData == nw) << "rebuilt " << d.newData.size() << " bytes for " << nw.size();
  return d;
}

// Expects the built patch to rebuild NEW by the reference reading.
void ExpectRebuilds(const Built& b, const Bytes& old, const Bytes& nw) {
  DecodedPatch d;
  std::string why;
  ASSERT_TRUE(ReferenceDecode(b.patch, old, 0, &d, &why)) << why;
  EXPECT_TRUE(d.newData == nw);
}

// Size of the patch that takes every byte of NEW from the data area.
size_t AllLiteralSize(size_t newSize, size_t blockSize, size_t stringBytes) {
  size_t blocks = (newSize + blockSize - 1) / blockSize + 1;
  return 128 + stringBytes + (2 * blocks + 7) / 8 + newSize;
}

TEST(Encoder, HeaderCarriesTheChecksumsNamesTimesAndLayout) {
  Bytes old = RandomBytes(1000, 1), nw = Edit(old, 5, 2);
  ZpfEncodeOptions o;
  o.blockSize = 16;
  o.oldName = "VNTL.DLL";
  o.newName = "VNTL2.DLL";
  o.authorName = "builder";
  o.comment = "level 2";
  o.newAccessTime = 1700000000;
  o.newWriteTime = 1700000123;
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  DecodedPatch d;
  std::string why;
  ASSERT_TRUE(ReferenceDecode(b.patch, old, 0, &d, &why)) << why;
  EXPECT_EQ(d.newData, nw);
  EXPECT_EQ(d.oldCrc, CrcOfBuffer(old.data(), old.size(), 0));
  EXPECT_EQ(d.newCrc, CrcOfBuffer(nw.data(), nw.size(), 0));
  EXPECT_EQ(d.newSize, nw.size());
  EXPECT_EQ(d.blockSize, 16u);
  EXPECT_EQ(d.blockCount, (nw.size() + 15) / 16 + 1);  // one surplus block of length 0
  EXPECT_EQ(d.lastLength, 0u);
  EXPECT_EQ(d.passwordCrc, 0u);
  EXPECT_EQ(d.newAccessTime, 1700000000u);
  EXPECT_EQ(d.newWriteTime, 1700000123u);
  EXPECT_EQ(d.authorName, "builder");
  EXPECT_EQ(d.oldName, "VNTL.DLL");
  EXPECT_EQ(d.newName, "VNTL2.DLL");
  EXPECT_EQ(d.comment, "level 2");
  EXPECT_EQ(d.banner, ZPF_ENCODER_BANNER);
  EXPECT_LE(strlen(ZPF_ENCODER_BANNER), 57u);
  EXPECT_EQ(b.patch[9], 0);
  // The data area follows the bitmap directly, the bitmap is as long as the
  // codes need, and the file ends with the last data byte.
  EXPECT_EQ(d.dataOffset, 128 + 7 + 8 + 9 + 7 + d.controlLength);
  EXPECT_EQ(d.controlLength, (d.controlBitsUsed + 7) / 8);
  EXPECT_EQ(b.patch.size(), d.dataOffset + d.dataBytesUsed);
}

TEST(Encoder, RoundTripsForEveryKindOfBlockSize) {
  const struct {
    const char* name;
    Bytes old, nw;
  } pairs[] = {
      {"random with edits", RandomBytes(20000, 3), Edit(RandomBytes(20000, 3), 40, 4)},
      {"code moved and shifted", CodeLike(3000, 0, 5), Edit(CodeLike(3000, 0x40, 5), 10, 6)},
      {"unrelated", RandomBytes(5000, 7), RandomBytes(6001, 8)},
      {"runs of one byte", Bytes(9000, 0), Edit(Bytes(9000, 0), 20, 9)},
  };
  for (const auto& pair : pairs)
    for (int blockSize : {1, 4, 255, 256, 0}) {
      SCOPED_TRACE(std::string(pair.name) + ", block size " + std::to_string(blockSize));
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      DecodedPatch d = RoundTrip(pair.old, pair.nw, o);
      if (blockSize) {
        EXPECT_EQ(d.blockSize, uint32_t(blockSize));
      }
    }
}

TEST(Encoder, EmptyInputs) {
  const struct {
    const char* name;
    Bytes old, nw;
  } cases[] = {
      {"empty OLD", {}, RandomBytes(300, 10)},
      {"empty NEW", RandomBytes(300, 11), {}},
      {"both empty", {}, {}},
      {"NEW shorter than a block", RandomBytes(300, 12), {1, 2, 3}},
  };
  for (const auto& c : cases)
    for (int blockSize : {1, 8, 0}) {
      SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(blockSize));
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      DecodedPatch d = RoundTrip(c.old, c.nw, o);
      EXPECT_EQ(d.blockCount, (c.nw.size() + d.blockSize - 1) / d.blockSize + 1);
    }
}

// Every address moved by the same amount: no 8-byte window of NEW is found in
// OLD, so only copies with substitutes (code 1) make the patch small.
TEST(Encoder, ShiftedCodeIsCopiedWithSubstitutes) {
  Bytes old = CodeLike(4000, 0, 13), nw = CodeLike(4000, 0x40, 13);
  ASSERT_EQ(old.size(), nw.size());
  for (int blockSize : {8, 0}) {
    ZpfEncodeOptions o;
    o.blockSize = blockSize;
    Built b = Build(old, nw, o);
    ASSERT_EQ(b.status, ZPF_ENCODE_OK);
    EXPECT_GT(b.stats.opCount[1], b.stats.blockCount / 4);
    EXPECT_LT(b.patch.size(), AllLiteralSize(nw.size(), size_t(b.stats.blockSize), 0) * 2 / 5)
        << "block size " << b.stats.blockSize;
    RoundTrip(old, nw, o);
  }
}

// An insertion of a few bytes moves the rest of NEW off the block grid; a jump
// must bring the copy back rather than leave the rest to literals.
TEST(Encoder, InsertionIsBridgedByAJump) {
  Bytes old = RandomBytes(64 * 1024, 14), nw = old;
  nw.insert(nw.begin() + 30001, {1, 2, 3, 4, 5});
  ZpfEncodeOptions o;
  o.blockSize = 8;
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  EXPECT_GE(b.stats.opCount[2], 1u);
  EXPECT_LT(b.patch.size(), 128 + nw.size() / 4 / 8 + 64);  // about 2 bits per block and a few bytes
  RoundTrip(old, nw, o);
}

// Stretches of OLD after new bytes, each behind 40 offsets whose first 16
// bytes are the stretch's and whose bytes after that are not: they sort
// beside it and are walked first. A block that copies nothing walks the index
// far enough to find the stretch at its first block: one jump, and a patch
// no larger than without the lookalikes.
TEST(Encoder, JumpAfterNewBytesIsFoundBehindLookalikes) {
  constexpr size_t kStretches = 8, kLookalikes = 40, kNewBytes = 64, kStretch = 256;
  const Bytes plain = RandomBytes(200 * 1024, 18), fresh = RandomBytes(kStretches * kNewBytes, 19);
  Bytes old = plain, nw;
  for (size_t i = 0; i < kStretches; ++i) {
    const size_t from = 4096 + i * 1024;  // below the lookalikes, which sort first
    for (size_t d = 0; d < kLookalikes; ++d)
      std::copy_n(old.begin() + long(from), 16, old.begin() + long(100000 + (i * kLookalikes + d) * 64));
    nw.insert(nw.end(), fresh.begin() + long(i * kNewBytes), fresh.begin() + long((i + 1) * kNewBytes));
    nw.insert(nw.end(), old.begin() + long(from), old.begin() + long(from + kStretch));
  }
  ZpfEncodeOptions o;
  o.blockSize = 4;
  Built b = Build(old, nw, o), without = Build(plain, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  ASSERT_EQ(without.status, ZPF_ENCODE_OK);
  EXPECT_EQ(b.stats.opCount[2], kStretches);
  EXPECT_LE(b.patch.size(), without.patch.size() + 4);  // a missed first block costs about 4 bytes each
  ExpectRebuilds(b, old, nw);
}

// A block rewritten in place: substituting all of it (2 + 8 + 64 bits) costs
// more than a literal (66) but keeps the copy aligned, where a literal would
// need a 26-bit jump back after it.
TEST(Encoder, RewrittenBlockKeepsTheAlignmentBySubstitution) {
  Bytes old = RandomBytes(4096, 15), nw = old;
  for (size_t i = 800; i < 808; ++i) nw[i] = uint8_t(~old[i]);
  ZpfEncodeOptions o;
  o.blockSize = 8;
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  EXPECT_EQ(b.stats.opCount[1], 1u);
  EXPECT_EQ(b.stats.opCount[2], 0u);
  EXPECT_EQ(b.stats.opCount[3], 0u);
  RoundTrip(old, nw, o);
}

// Pieces of 6 bytes taken from scattered places of OLD: only a lookup by the
// block's own 6 bytes finds them; the bytes after a piece differ from OLD's.
TEST(Encoder, BlocksOfFiveToSevenBytesJumpToMatchesOfTheirOwnLength) {
  Bytes old = RandomBytes(64 * 1024, 16), nw;
  Rng rng(17);
  for (int piece = 0; piece < 40; ++piece) {
    size_t from = 1000 * size_t(piece) + rng.Below(500);
    nw.insert(nw.end(), old.begin() + long(from), old.begin() + long(from + 6));
  }
  ZpfEncodeOptions o;
  o.blockSize = 6;
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  EXPECT_GE(b.stats.opCount[2], 39u);
  EXPECT_LE(b.stats.opCount[3], 1u);
  RoundTrip(old, nw, o);
}

// Auto tries the sizes itself; it must land close to the best fixed size,
// whichever that is for the data.
TEST(Encoder, AutoBlockSizeIsCloseToTheBestFixedOne) {
  const struct {
    const char* name;
    Bytes old, nw;
  } pairs[] = {
      {"sparse edits favour large blocks", RandomBytes(40000, 90), Edit(RandomBytes(40000, 90), 6, 91)},
      {"moved addresses favour middle blocks", CodeLike(3000, 0, 92), CodeLike(3000, 0x40, 92)},
      {"dense edits favour small blocks", RandomBytes(20000, 93), Edit(RandomBytes(20000, 93), 900, 94)},
  };
  for (const auto& pair : pairs) {
    size_t best = SIZE_MAX;
    for (int blockSize : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 128, 256}) {
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      best = std::min(best, Build(pair.old, pair.nw, o).patch.size());
    }
    Built automatic = Build(pair.old, pair.nw);
    EXPECT_LE(automatic.patch.size(), best * 103 / 100)
        << pair.name << ": auto chose " << automatic.stats.blockSize;
  }
}

// NEW made of 6-byte pieces from all over OLD: sizes 6 and 8 both see only
// literals, so the ladder climbs away from them, yet the short key's small
// blocks jump to nearly every piece. The same holds for a NEW too large to
// be planned whole, whose size is chosen on samples.
TEST(Encoder, AutoBlockSizeFindsTheShortKeysJumps) {
  struct Case {
    const char* what;
    size_t oldSize, newSize;
    uint64_t seed;
  };
  const Case cases[] = {
      {"planned whole", 64 * 1024, 24000, 95},
      {"chosen on samples", 256 * 1024, 320 * 1024, 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes old = RandomBytes(c.oldSize, c.seed), nw;
    Rng rng(c.seed + 1);
    while (nw.size() < c.newSize) {
      size_t from = rng.Below(old.size() - 6);
      nw.insert(nw.end(), old.begin() + long(from), old.begin() + long(from + 6));
    }
    Built automatic = Build(old, nw);
    ASSERT_EQ(automatic.status, ZPF_ENCODE_OK);
    EXPECT_LE(automatic.stats.blockSize, 4);
    EXPECT_LT(automatic.patch.size(), nw.size() * 85 / 100);
    RoundTrip(old, nw);
  }
}

// Every ninth byte of a NEW too large to be planned whole changed: the
// coarse samples put size 4 far ahead of 8, and that lead decides without
// the fine samples. Taking the other contender costs a larger patch.
TEST(Encoder, AutoBlockSizeOnSamplesTakesTheClearLeader) {
  Bytes old = RandomBytes(400 * 1024, 99), nw = old;
  for (size_t i = 0; i < nw.size(); i += 9) nw[i] ^= 0x55;
  Built automatic = Build(old, nw);
  ASSERT_EQ(automatic.status, ZPF_ENCODE_OK);
  EXPECT_EQ(automatic.stats.blockSize, 4);
  ZpfEncodeOptions eight;
  eight.blockSize = 8;
  Built fixed = Build(old, nw, eight);
  ASSERT_EQ(fixed.status, ZPF_ENCODE_OK);
  EXPECT_LT(automatic.patch.size(), fixed.patch.size());
}

TEST(Encoder, NeverLargerThanAllLiterals) {
  for (uint64_t seed = 20; seed < 26; ++seed) {
    Bytes old = RandomBytes(3000, seed), nw = RandomBytes(2000 + seed, seed + 100);
    for (int blockSize : {1, 3, 8, 256, 0}) {
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      Built b = Build(old, nw, o);
      ASSERT_EQ(b.status, ZPF_ENCODE_OK);
      EXPECT_LE(b.patch.size(), AllLiteralSize(nw.size(), size_t(b.stats.blockSize), 0))
          << "seed " << seed << ", block size " << blockSize;
    }
  }
}

TEST(Encoder, PasswordIsStoredAsItsCrcAndKeysTheBitmap) {
  Bytes old = RandomBytes(4000, 30), nw = Edit(old, 8, 31);
  ZpfEncodeOptions o;
  o.blockSize = 4;
  o.password = "s3cret";
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  DecodedPatch d = RoundTrip(old, nw, o);
  EXPECT_EQ(d.passwordCrc, CrcOfString("s3cret"));
  // Read without the key, the same bitmap does not give NEW.
  DecodedPatch plain;
  std::string why;
  EXPECT_FALSE(ReferenceDecode(b.patch, old, 0, &plain, &why) && plain.newData == nw);
}

TEST(Encoder, RefusesOptionsOutsideTheFormat) {
  std::string longName(256, 'n'), longComment(2048, 'c');
  const struct {
    const char* name;
    ZpfEncodeOptions options;
    int status;
  } cases[] = {
      {"block size 257", {.blockSize = 257}, ZPF_ENCODE_BAD_BLOCK_SIZE},
      {"block size -1", {.blockSize = -1}, ZPF_ENCODE_BAD_BLOCK_SIZE},
      {"effort 65", {.effort = 65}, ZPF_ENCODE_BAD_EFFORT},
      {"jobs -1", {.jobs = -1}, ZPF_ENCODE_BAD_JOBS},
      {"jobs 257", {.jobs = 257}, ZPF_ENCODE_BAD_JOBS},
      {"OLD name of 256", {.oldName = longName.c_str()}, ZPF_ENCODE_TEXT_TOO_LONG},
      {"author of 256", {.authorName = longName.c_str()}, ZPF_ENCODE_TEXT_TOO_LONG},
      {"comment of 2048", {.comment = longComment.c_str()}, ZPF_ENCODE_TEXT_TOO_LONG},
  };
  Bytes old = RandomBytes(100, 40);
  for (const auto& c : cases) {
    Bytes patch = {1, 2, 3};
    EXPECT_EQ(ZpfEncode(old.data(), old.size(), old.data(), old.size(), c.options, &patch), c.status)
        << c.name;
    EXPECT_TRUE(patch.empty()) << c.name;
    EXPECT_STRNE(ZpfEncodeErrorText(c.status), ZpfEncodeErrorText(ZPF_ENCODE_OK)) << c.name;
  }
  std::string name255(255, 'n'), comment2047(2047, 'c');
  ZpfEncodeOptions atLimits{
      .blockSize = 256, .effort = 64, .oldName = name255.c_str(), .comment = comment2047.c_str()};
  RoundTrip(old, old, atLimits);
}

// Jumps reach only the first 16 MiB of OLD; beyond it a copy can only go on.
TEST(Encoder, OldBeyondSixteenMebibytesIsReachedByContinuingCopies) {
  const size_t kOld = (size_t(16) << 20) + 300000;
  Bytes old = RandomBytes(kOld, 50);
  Bytes nw(old.begin() + long(kOld - 700000), old.end());  // starts below 16 MiB, ends far above
  nw[400000] ^= 0xFF;                                      // one change past the limit
  Bytes inserted(64, 9);                                   // and a block inserted past it
  nw.insert(nw.begin() + 512000, inserted.begin(), inserted.end());
  ZpfEncodeOptions o;
  o.blockSize = 64;
  Built b = Build(old, nw, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  DecodedPatch d = RoundTrip(old, nw, o);
  // A literal insertion keeps the OLD position, so the copy goes on after it.
  EXPECT_LT(b.patch.size(), nw.size() / 100);
}

// Past the first 16 MiB of OLD no jump reaches, and literal blocks leave the
// OLD position where it is: after an insertion there the copy lines up again
// only when the inserted bytes fill whole blocks (10,000 bytes: blocks of 250
// do, of 240 not). OLD must reach past the jump's limit; NEW is its last
// 2 MiB, which starts with a jump below it, and is edited 1 MiB on, past it.
struct FarPair {
  Bytes old, nw;
};

constexpr size_t kFarOld = (size_t(35) << 20) / 2, kFarNew = size_t(2) << 20, kFarEdit = size_t(1) << 20;

FarPair EditedPastTheJumps(long inserted, long deleted) {
  FarPair pair{RandomBytes(kFarOld, 90), {}};
  pair.nw.assign(pair.old.end() - long(kFarNew), pair.old.end());
  pair.nw.erase(pair.nw.begin() + long(kFarEdit), pair.nw.begin() + long(kFarEdit) + deleted);
  Bytes insertion = RandomBytes(size_t(inserted), 91);
  pair.nw.insert(pair.nw.begin() + long(kFarEdit) + 12345, insertion.begin(), insertion.end());
  return pair;
}

TEST(Encoder, InsertionPastTheJumpsLinesUpAgain) {
  const FarPair pair = EditedPastTheJumps(10000, 0);
  ZpfEncodeOptions o;
  const struct {
    int blockSize;
    bool linesUp;
  } cases[] = {{8, true}, {250, true}, {240, false}, {0, true}};
  size_t at250 = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize));
    o.blockSize = c.blockSize;
    Built b = Build(pair.old, pair.nw, o);
    ASSERT_EQ(b.status, ZPF_ENCODE_OK);
    // What lines up costs its control bits and the inserted bytes.
    const size_t blocks = pair.nw.size() / size_t(b.stats.blockSize) + 2;
    if (c.linesUp) {
      EXPECT_EQ(b.stats.outOfReach, 0u);
      EXPECT_LT(b.patch.size(), blocks / 4 + 11000);
    } else {
      EXPECT_GT(b.stats.outOfReach, kFarNew - kFarEdit - 20000);  // the rest of NEW
    }
    if (c.blockSize == 250) at250 = b.patch.size();
    if (c.blockSize == 0) {
      EXPECT_LE(b.patch.size(), 2 * at250) << "chose " << b.stats.blockSize;
    }
    ExpectRebuilds(b, pair.old, pair.nw);
  }
}

// After a deletion there nothing can line up again: the rest of NEW is
// carried whole, and the builder says how much of it OLD holds.
TEST(Encoder, DeletionPastTheJumpsIsCountedOutOfReach) {
  const FarPair pair = EditedPastTheJumps(0, 1000);
  Built b = Build(pair.old, pair.nw);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  const size_t rest = pair.nw.size() - kFarEdit;
  EXPECT_GT(b.stats.outOfReach, rest * 9 / 10);
  EXPECT_LE(b.stats.outOfReach, rest);
  ExpectRebuilds(b, pair.old, pair.nw);
}

// A table of small records with one byte changed in each never holds two
// records' worth of unchanged bytes in a row (9 for records of 5 bytes), so
// once 3 bytes are inserted near its top a block that long can never jump
// back into line. The table sits between the places a large file is sampled
// at; around it sparse edits favour large blocks.
struct RecordTablePair {
  Bytes old, nw;
};

RecordTablePair RecordTableBetweenSamples(size_t record) {
  constexpr size_t kTableBytes = 35000, kTableAt = 40000, kSize = 600000;
  const size_t records = kTableBytes / record;
  RecordTablePair pair;
  pair.old = RandomBytes(kSize, 70);
  Bytes table = RandomBytes(record * records, 71);
  std::copy(table.begin(), table.end(), pair.old.begin() + long(kTableAt));
  Rng rng(72);
  Bytes changed = table;
  for (size_t r = 0; r < records; ++r) changed[r * record + rng.Below(record)] ^= uint8_t(1 + rng.Below(255));
  Bytes inserted = RandomBytes(3, 73);
  changed.insert(changed.begin() + long(10 * record), inserted.begin(), inserted.end());
  Bytes before(pair.old.begin(), pair.old.begin() + long(kTableAt));
  Bytes after(pair.old.begin() + long(kTableAt + table.size()), pair.old.end());
  pair.nw = Edit(before, 3, 74);
  pair.nw.insert(pair.nw.end(), changed.begin(), changed.end());
  Bytes rest = Edit(after, 12, 75);
  pair.nw.insert(pair.nw.end(), rest.begin(), rest.end());
  return pair;
}

// The samples miss the table, so the trials choose a size it cannot take;
// the whole plan then costs far more than they said, and the sizes around
// and a small one are planned too. Records of 5 bytes are found by the
// trials' own neighbours already; those of 6 need the second look.
TEST(Encoder, AutoBlockSizeDoesNotFallOffTheRealignmentCliff) {
  for (size_t record : {5, 6}) {
    SCOPED_TRACE(std::to_string(record) + "-byte records");
    RecordTablePair pair = RecordTableBetweenSamples(record);
    size_t best = SIZE_MAX;
    int bestSize = 0;
    for (int blockSize : {2, 4, int(record), 8, int(2 * record), 16, 32, 64, 128}) {
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      size_t size = Build(pair.old, pair.nw, o).patch.size();
      if (size < best) {
        best = size;
        bestSize = blockSize;
      }
    }
    Built automatic = Build(pair.old, pair.nw);
    ASSERT_EQ(automatic.status, ZPF_ENCODE_OK);
    EXPECT_LE(automatic.patch.size(), best * 103 / 100)
        << "auto chose " << automatic.stats.blockSize << ", best fixed " << bestSize;
    RoundTrip(pair.old, pair.nw);
  }
}

// The threads share the work in pieces fixed by the input alone: every
// number of them gives the same bytes, for the chosen and a fixed size.
TEST(Encoder, SamePatchForEveryNumberOfJobs) {
  // Over 256 KiB NEW is judged on samples; over 32 KiB it is planned in pieces.
  const Bytes random = RandomBytes(270000, 76), code = CodeLike(24000, 0, 78);
  const Bytes small = CodeLike(6000, 0, 78), medium = CodeLike(12000, 0, 78);
  const struct {
    const char* name;
    const Bytes& old;
    Bytes nw;
    int blockSize;
  } cases[] = {
      {"scattered edits, chosen size", random, Edit(random, 150, 77), 0},
      {"moved addresses, size 5", code, Edit(CodeLike(24000, 0x40, 78), 40, 79), 5},
      // Small blocks over moved code, where a piece's plan meets the one
      // before it late: planned whole, these come out different.
      {"moved addresses, size 3", small, Edit(CodeLike(6000, 0x40, 78), 40, 79), 3},
      {"moved addresses, size 2", medium, Edit(CodeLike(12000, 0x40, 78), 200, 79), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZpfEncodeOptions o;
    o.blockSize = c.blockSize;
    o.jobs = 1;
    Built one = Build(c.old, c.nw, o);
    ASSERT_EQ(one.status, ZPF_ENCODE_OK);
    for (int jobs : {3, 0}) {
      o.jobs = jobs;
      EXPECT_TRUE(Build(c.old, c.nw, o).patch == one.patch) << jobs << " jobs";
    }
    RoundTrip(c.old, c.nw, o);
  }
}

// Random pairs of every shape: what is built always rebuilds NEW.
TEST(Encoder, PropertyRandomPairsRoundTrip) {
  Rng rng(60);
  for (int trial = 0; trial < 150; ++trial) {
    size_t oldSize = rng.Below(3) == 0 ? rng.Below(40) : rng.Below(6000);
    Bytes old = rng.Below(4) == 0 ? Bytes(oldSize, uint8_t(rng.Next())) : RandomBytes(oldSize, rng.Next());
    Bytes nw =
        rng.Below(5) == 0 ? RandomBytes(rng.Below(3000), rng.Next()) : Edit(old, rng.Below(30), rng.Next());
    ZpfEncodeOptions o;
    o.blockSize = rng.Below(3) == 0 ? 0 : int(1 + rng.Below(256));
    static const int kEfforts[] = {0, 1, 8, ZPF_ENCODE_WIDE_EFFORT};
    o.effort = kEfforts[rng.Below(4)];
    o.password = rng.Below(4) == 0 ? "pw" : "";
    SCOPED_TRACE("trial " + std::to_string(trial) + ", block size " + std::to_string(o.blockSize));
    RoundTrip(old, nw, o);
  }
}

TEST(Encoder, ProgressIsReportedUpToNew) {
  struct Seen {
    uint64_t last = 0, total = 0;
    int calls = 0;
  } seen;
  ZpfEncodeOptions o;
  o.blockSize = 1;
  o.progressContext = &seen;
  o.progress = [](void* context, uint64_t done, uint64_t total) {
    auto* s = static_cast<Seen*>(context);
    EXPECT_GE(done, s->last);
    EXPECT_LE(done, total);
    s->last = done;
    s->total = total;
    ++s->calls;
  };
  Bytes old = RandomBytes(70000, 80);  // more blocks than one report covers
  Built b = Build(old, old, o);
  ASSERT_EQ(b.status, ZPF_ENCODE_OK);
  EXPECT_GT(seen.calls, 0);
  EXPECT_EQ(seen.total, old.size());
}

// The planner compares blocks and the bytes ahead of them in words and
// vectors; every length up to 64, at every alignment, must count and mark
// the differing bytes as a byte-by-byte comparison does.
TEST(Encoder, MismatchCountsAndMasksMatchAPlainComparison) {
  const Bytes a = RandomBytes(96, 90);
  struct Case {
    const char* name;
    size_t period;  // every period-th byte differs; 0: none
  } cases[] = {{"equal", 0}, {"all", 1}, {"every other", 2}, {"every fifth", 5}, {"every 13th", 13}};
  for (const Case& c : cases) {
    Bytes b = a;
    if (c.period)
      for (size_t i = 0; i < b.size(); i += c.period) b[i] ^= 0x80;
    for (size_t shift = 0; shift < 16; ++shift)
      for (size_t length = 0; length <= 64; ++length) {
        size_t count = 0;
        uint64_t mask = 0;
        for (size_t i = 0; i < length; ++i)
          if (a[shift + i] != b[shift + i]) {
            ++count;
            mask |= uint64_t(1) << i;
          }
        SCOPED_TRACE(std::string(c.name) + ", shift " + std::to_string(shift) + ", length " +
                     std::to_string(length));
        EXPECT_EQ(EncoderMismatches(a.data() + shift, b.data() + shift, length), count);
        EXPECT_EQ(EncoderMismatchMask(a.data() + shift, b.data() + shift, length), mask);
      }
  }
}

// The cost of copying `span` bytes (at most 64) in blocks where bit i of differ marks byte
// i as changed, block by block: the cheapest of a copy (2 bits), a copy with
// substitutes (2 + n + 8 per changed byte) and a literal (2 + 8n).
uint64_t PlainSmallBlockBits(uint64_t differ, size_t span, size_t blockSize) {
  uint64_t bits = 0;
  for (size_t at = 0; at < span; at += blockSize) {
    const size_t n = std::min(blockSize, span - at);
    uint64_t m = 0;
    for (size_t i = at; i < at + n; ++i) m += (differ >> i) & 1;
    bits += m == 0 ? 2 : std::min<uint64_t>(2 + n + 8 * m, 2 + 8 * n);
  }
  return bits;
}

// The planner ranks its states by the cost of copying the bytes ahead, which
// for small blocks it counts from a mask of the changed bytes in a few word
// operations, whether the processor counts the bits or not.
TEST(Encoder, SmallBlockCostsFromAMaskMatchTheSumOverTheBlocks) {
  Rng rng(91);
  for (size_t blockSize = 1; blockSize <= 8; ++blockSize)
    for (size_t span = 1; span <= 64; ++span)
      for (int round = 0; round < 40; ++round) {
        const uint64_t spanMask = span == 64 ? ~uint64_t(0) : (uint64_t(1) << span) - 1;
        // Sparse, dense, none and all changed.
        uint64_t differ = round % 4 == 0   ? rng.Next() & rng.Next() & rng.Next()
                          : round % 4 == 1 ? rng.Next() | rng.Next()
                                           : rng.Next();
        if (round == 0) differ = 0;
        if (round == 1) differ = ~uint64_t(0);
        differ &= spanMask;
        for (bool portable : {false, true})
          ASSERT_EQ(EncoderSmallBlockBits(differ, span, blockSize, portable),
                    PlainSmallBlockBits(differ, span, blockSize))
              << "block size " << blockSize << ", span " << span << ", mask " << std::hex << differ
              << (portable ? ", portable count" : "");
      }
}

// The usual look-ahead (whole blocks in up to 32 bytes for blocks up to 8,
// else in up to 64) is counted straight from the bytes: the bytes past it,
// changed or not, must not count.
TEST(Encoder, LookAheadCostsFromTheBytesMatchTheSumOverTheBlocks) {
  Rng rng(17);
  for (size_t blockSize : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 16, 21, 32, 33, 64})
    for (size_t blocks = 1; blocks * blockSize <= (blockSize <= 8 ? 32u : 64u); ++blocks)
      for (int round = 0; round < 40; ++round) {
        uint8_t a[64], b[64];
        uint64_t differ = 0;
        for (size_t i = 0; i < 64; ++i) {
          a[i] = uint8_t(rng.Next());
          // Sparse, dense, none and all changed.
          const bool change = round == 0   ? false
                              : round == 1 ? true
                              : round % 2  ? rng.Next() % 8 == 0
                                           : rng.Next() % 2 == 0;
          b[i] = change ? uint8_t(a[i] ^ (1 + rng.Next() % 255)) : a[i];
          if (change && i < blocks * blockSize) differ |= uint64_t(1) << i;
        }
        for (bool portable : {false, true})
          ASSERT_EQ(EncoderLookAheadBits(a, b, blocks, blockSize, portable),
                    PlainSmallBlockBits(differ, blocks * blockSize, blockSize))
              << "block size " << blockSize << ", blocks " << blocks << ", mask " << std::hex << differ
              << (portable ? ", portable count" : "");
      }
}

// The size the packer stores a patch in: zstd at level 19.
uint64_t StoredSize(void*, const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> stored;
  EXPECT_TRUE(BundleEncode(BundleMethod::Zstd, bytes, size, &stored));
  return stored.size();
}

uint64_t StoredSizeOf(const Bytes& patch) { return StoredSize(nullptr, patch.data(), patch.size()); }

// Where the smallest raw patch is not the smallest compressed one, planning
// for the compressed size takes another block size and stores smaller.
TEST(Encoder, PlannedForItsCompressedSizeStoresSmaller) {
  const struct {
    const char* name;
    Bytes old, nw;
  } pairs[] = {
      // Every address moved: small blocks of substitutes whose bitmaps repeat.
      {"code relocated", CodeLike(6000, 0, 21), Edit(CodeLike(6000, 0x40, 21), 12, 22)},
      // Rebuilt: little to copy, and literals compress better than scattered substitutes.
      {"code rebuilt", CodeLike(6000, 0, 23), Edit(CodeLike(6000, 0, 24), 300, 25)},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    ZpfEncodeOptions forCompressed;
    forCompressed.compressedSize = StoredSize;
    Built raw = Build(pair.old, pair.nw), compressed = Build(pair.old, pair.nw, forCompressed);
    ASSERT_EQ(compressed.status, ZPF_ENCODE_OK);
    ExpectRebuilds(compressed, pair.old, pair.nw);
    EXPECT_NE(compressed.stats.blockSize, raw.stats.blockSize);
    EXPECT_LT(StoredSizeOf(compressed.patch) * 100, StoredSizeOf(raw.patch) * 97);
  }
}

// The measure decides only the block size the trials leave open: one that
// sees no difference keeps the raw choice, and a block size given is kept
// without asking it.
TEST(Encoder, MeasureDecidesOnlyAnOpenBlockSize) {
  const Bytes old = CodeLike(3000, 0, 26), nw = Edit(CodeLike(3000, 0x40, 26), 6, 27);
  struct Case {
    const char* name;
    int blockSize;
    bool asked;
  } const cases[] = {{"auto", 0, true}, {"given", 12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    ZpfEncodeOptions plain, measured;
    plain.blockSize = measured.blockSize = c.blockSize;
    measured.compressedSizeContext = &calls;
    measured.compressedSize = [](void* context, const uint8_t*, size_t) -> uint64_t {
      ++*static_cast<int*>(context);  // jobs = 1: one thread counts
      return 1000;
    };
    measured.jobs = plain.jobs = 1;
    Built a = Build(old, nw, plain), b = Build(old, nw, measured);
    ASSERT_EQ(b.status, ZPF_ENCODE_OK);
    EXPECT_TRUE(a.patch == b.patch);
    EXPECT_EQ(calls > 0, c.asked);
  }
}

// FNV-1a over the bytes: a short fingerprint of a patch.
uint64_t Fingerprint(const Bytes& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Plans of one cost are common (a jump costs what a substitute of two bytes
// in a block of eight does), and the planner picks among them by fixed rules:
// the first of equal states in its order is the cheapest, and of the states
// it ranks it keeps those of the least rank (of equal ranks the earlier one)
// in the order they had. Patches of the same files must not change with a
// faster way to follow those rules, so a few are pinned here.
TEST(Encoder, PlansOfEqualCostAreChosenAsBefore) {
  const Bytes code = CodeLike(12000, 0, 82);
  const Bytes moved = Edit(CodeLike(12000, 0x40, 82), 60, 84),
              rewritten = Edit(CodeLike(12000, 0x40, 82), 300, 84);
  const struct {
    const char* name;
    const Bytes& nw;
    int blockSize;
    uint64_t fingerprint;
  } cases[] = {
      {"moved addresses, size 8", moved, 8, 0xbfb1b3a7a934de50},
      {"moved addresses, size 12", moved, 12, 0x4c1aef13a84084a9},
      {"moved and rewritten, size 5", rewritten, 5, 0x326248bae7457710},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZpfEncodeOptions o;
    o.blockSize = c.blockSize;
    o.jobs = 1;
    Built b = Build(code, c.nw, o);
    ASSERT_EQ(b.status, ZPF_ENCODE_OK);
    ExpectRebuilds(b, code, c.nw);
    EXPECT_EQ(Fingerprint(b.patch), c.fingerprint) << std::hex << "0x" << Fingerprint(b.patch);
  }
}

}  // namespace
