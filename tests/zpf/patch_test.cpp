#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "tests/zpf/patch_builder.h"
#include "zpf/engine_state.h"
#include "zpf/zpf.h"

namespace fs = std::filesystem;

namespace {

class Patch : public ::testing::Test {
 public:
  void SetUp() override {
    savedAllocator_ = g_zpfEngine.allocateWork;
    ZPF_SetCallback(nullptr, 100);
    ZPF_SetPassword("");
    oldFile = PatternBytes(64, 11);
    newFile = PatternBytes(10, 12);
    WriteFile(dir / "old.bin", oldFile);
    patch = LiteralPatch(oldFile, newFile);
  }
  void TearDown() override {
    g_zpfEngine.allocateWork = savedAllocator_;
    ZPF_SetCallback(nullptr, 100);
  }

  ZPF_STATUS Apply() { return Apply(newPath); }
  ZPF_STATUS Apply(const std::string& target) {
    WriteFile(patchPath, patch.Serialize());
    return ZPF_Patch(patchPath.c_str(), oldPath.c_str(), target.c_str());
  }

  static time_t ModifiedAt(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
  }

  TempDir dir;
  std::string patchPath = dir.Str("p.zpf");
  std::string oldPath = dir.Str("old.bin");
  std::string newPath = dir.Str("new.bin");
  Bytes oldFile, newFile;
  TestPatch patch;

 private:
  ZpfWorkAllocator savedAllocator_ = nullptr;
};

TEST_F(Patch, WorkedExampleOfTheFormat) {
  patch = TestPatch{};
  patch.Jump(16);
  patch.Substitute({true, false}, {'D'});
  patch.Copy();
  ASSERT_EQ(patch.bits.bytes(), (Bytes{0x41, 0x00, 0x00, 0x18}));

  Bytes expected(oldFile.begin() + 16, oldFile.begin() + 21);
  expected.push_back('D');
  patch.Finish(oldFile, expected, 4, 3);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), expected);
}

TEST_F(Patch, EveryCodeAcrossBlocks) {
  patch = TestPatch{};
  Bytes expected;
  auto old = [&](size_t from, size_t count) {
    return Bytes(oldFile.begin() + from, oldFile.begin() + from + count);
  };
  patch.Copy();  // OLD 0..7
  Bytes b = old(0, 8);
  expected.insert(expected.end(), b.begin(), b.end());
  patch.Jump(40);  // backwards and forwards jumps both land
  b = old(40, 8);
  expected.insert(expected.end(), b.begin(), b.end());
  patch.Substitute({true, false, true, true, false, false, true, true}, {0xA0, 0xA1, 0xA2});
  b = old(48, 8);
  b[1] = 0xA0, b[4] = 0xA1, b[5] = 0xA2;
  expected.insert(expected.end(), b.begin(), b.end());
  patch.Literal({1, 2, 3, 4, 5, 6, 7, 8});
  expected.insert(expected.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  patch.Copy();  // a literal does not move OLD: continues at 56
  b = old(56, 8);
  expected.insert(expected.end(), b.begin(), b.end());
  patch.Jump(0);
  b = old(0, 3);  // the short last block
  expected.insert(expected.end(), b.begin(), b.end());
  patch.Substitute(std::vector<bool>(0), {});  // surplus: length 0, takes nothing
  patch.Copy();
  patch.Finish(oldFile, expected, 8, 8);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), expected);
}

TEST_F(Patch, SubstituteWithAllFlagsSetEqualsCopy) {
  patch = TestPatch{};
  patch.Substitute(std::vector<bool>(4, true), {});
  patch.Finish(oldFile, Bytes(oldFile.begin(), oldFile.begin() + 4), 4, 1);
  EXPECT_EQ(Apply(), ZPF_OK);
}

// Zero-length blocks behind newSize still take their control bits (and a
// jump its 24 more), even one far past the end of OLD, and write nothing.
TEST_F(Patch, SurplusZeroLengthBlocksWriteNothing) {
  patch = TestPatch{};
  patch.Copy();
  patch.Jump(0xFFFFFF);
  patch.Literal({});
  patch.Substitute(std::vector<bool>(0), {});
  patch.Jump(2);
  patch.Copy();
  patch.Finish(oldFile, Bytes(oldFile.begin(), oldFile.begin() + 4), 4, 6);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), Bytes(oldFile.begin(), oldFile.begin() + 4));
}

TEST_F(Patch, SuccessStampsTheTimesAndReplacesAnOldNew) {
  WriteFile(newPath, PatternBytes(500, 99));
  ASSERT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), newFile);
  struct stat st {};
  ASSERT_EQ(stat(newPath.c_str(), &st), 0);
  // Only the modification time can be checked: the final CRC check reads
  // NEW after stamping, which may move its access time again.
  EXPECT_EQ(st.st_mtime, time_t(patch.header.newWriteTime));
  EXPECT_STREQ(ZPF_LastErrorText(), "OK!");
}

// What each refusal before NEW is created leaves: OLD whole, NEW as it was.
struct RefusalCase {
  const char* name;
  std::function<std::string(Patch&)> arrange;  // returns the NEW path to use
  ZPF_STATUS status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PatchRefusal : public Patch, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PatchRefusal, LeavesTheFilesAlone) {
  const RefusalCase& c = GetParam();
  std::string target = c.arrange(*this);
  bool newExisted = fs::exists(target);
  Bytes newBefore = newExisted ? ReadFile(target) : Bytes{};
  Bytes oldBefore = fs::exists(oldPath) ? ReadFile(oldPath) : Bytes{};
  if (!fs::exists(patchPath)) WriteFile(patchPath, patch.Serialize());

  EXPECT_EQ(ZPF_Patch(patchPath.c_str(), oldPath.c_str(), target.c_str()), c.status);
  EXPECT_EQ(g_zpfEngine.lastStatus, c.status);
  EXPECT_EQ(fs::exists(target), newExisted);
  if (newExisted) {
    EXPECT_EQ(ReadFile(target), newBefore);
  }
  if (fs::exists(oldPath)) {
    EXPECT_EQ(ReadFile(oldPath), oldBefore);
  }
  EXPECT_EQ(g_zpfEngine.work, nullptr);  // not left busy
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(toupper(c)); });
  return text;
}

const RefusalCase kRefusals[] = {
    {"PatchMissing",
     [](Patch& t) {
       t.patchPath = t.dir.Str("no/such/dir/absent.zpf");
       return t.newPath;
     },
     ZPF_CANT_OPEN_ZPF},
    {"LowerCaseMagic",
     [](Patch& t) {
       memcpy(t.patch.header.magic, "zpf", 4);
       return t.newPath;
     },
     ZPF_INVALID_ZPF},
    {"OtherVersion",
     [](Patch& t) {
       memcpy(t.patch.header.version, "1.40", 5);
       return t.newPath;
     },
     ZPF_VERSION_MISMATCH},
    {"ProtectedWithoutPassword",
     [](Patch& t) {
       t.patch.password = "secret";
       t.patch.Finish(t.oldFile, t.newFile, 4, 3);
       return t.newPath;
     },
     ZPF_WRONG_PASSWORD},
    {"AlreadyPatchedEvenWithoutOld",
     [](Patch& t) {
       WriteFile(t.newPath, t.newFile);
       fs::remove(t.oldPath);
       return t.newPath;
     },
     ZPF_ALREADY_PATCHED},
    {"OldMissing",
     [](Patch& t) {
       fs::remove(t.oldPath);
       return t.newPath;
     },
     ZPF_CANT_OPEN_OLD},
    {"OldIsAnotherRevision",
     [](Patch& t) {
       WriteFile(t.oldPath, PatternBytes(64, 5));
       return t.newPath;
     },
     ZPF_INCORRECT_OLD},
    {"NewIsOldInOtherCase", [](Patch& t) { return Upper(t.oldPath); }, ZPF_SAME_FILE},
    {"NewIsOldThroughADotStep", [](Patch& t) { return t.dir.Str("./old.bin"); }, ZPF_SAME_FILE},
    {"NewIsAHardLinkToOld",
     [](Patch& t) {
       fs::create_hard_link(t.oldPath, t.dir / "link.bin");
       return t.dir.Str("link.bin");
     },
     ZPF_SAME_FILE},
    {"NewInAMissingDirectory", [](Patch& t) { return t.dir.Str("no/such/dir/new.bin"); },
     ZPF_CANT_CREATE_NEW},
    {"NewIsThePatchItself",
     [](Patch& t) {
       WriteFile(t.patchPath, t.patch.Serialize());
       return t.patchPath;
     },
     ZPF_CANT_CREATE_NEW},
};

INSTANTIATE_TEST_SUITE_P(Statuses, PatchRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A symbolic link is another spelling of OLD as well; NEW must not cut it.
TEST_F(Patch, NewThroughASymbolicLinkToOldIsRefused) {
  fs::create_symlink(oldPath, dir / "alias.bin");
  EXPECT_EQ(Apply(dir.Str("alias.bin")), ZPF_SAME_FILE);
  EXPECT_EQ(ReadFile(oldPath), oldFile);
}

// Memory is allocated only for an OLD read in part through its stream (one
// larger than the reach of a jump): there, running out leaves an empty
// stamped NEW; an OLD held whole in memory leaves the engine's own work
// area free for NEW's buffer, and nothing can run out.
TEST_F(Patch, OutOfMemoryLeavesAnEmptyStampedNew) {
  const Bytes smallOld = oldFile;
  const TestPatch smallPatch = patch;
  oldFile = PatternBytes(ZPF_MAX_JUMP + 2, 11);
  WriteFile(oldPath, oldFile);
  patch = LiteralPatch(oldFile, newFile);
  g_zpfEngine.allocateWork = [](size_t) -> uint8_t* { return nullptr; };
  EXPECT_EQ(Apply(), ZPF_OUT_OF_MEMORY);
  ASSERT_TRUE(fs::exists(newPath));
  EXPECT_EQ(fs::file_size(newPath), 0u);
  EXPECT_EQ(ModifiedAt(newPath), time_t(patch.header.newWriteTime));
  EXPECT_EQ(g_zpfEngine.work, nullptr);

  WriteFile(oldPath, smallOld);
  patch = smallPatch;
  fs::remove(newPath);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), newFile);
  EXPECT_EQ(g_zpfEngine.work, nullptr);
}

TEST_F(Patch, WrongResultIsKeptStampedAndReportedCorrupted) {
  patch.header.newCrc ^= 1;
  EXPECT_EQ(Apply(), ZPF_NEW_CORRUPTED);
  EXPECT_STREQ(ZPF_LastErrorText(), "General failure: NEW file corrupted!");
  EXPECT_EQ(ReadFile(newPath), newFile);
  EXPECT_EQ(ModifiedAt(newPath), time_t(patch.header.newWriteTime));
}

// An empty NEW revision has CRC 0, the value of a missing file: only a file
// that exists counts as already patched; a missing one is built.
TEST_F(Patch, EmptyNewRevisionIsBuiltWhenMissingAndSkippedWhenPresent) {
  patch = TestPatch{};
  patch.Copy();
  patch.Finish(oldFile, {}, 4, 1);
  ASSERT_EQ(patch.header.newCrc, 0u);
  EXPECT_EQ(Apply(), ZPF_OK);
  ASSERT_TRUE(fs::exists(newPath));
  EXPECT_EQ(fs::file_size(newPath), 0u);
  EXPECT_EQ(Apply(), ZPF_ALREADY_PATCHED);
}

TEST_F(Patch, PasswordRoundTrip) {
  patch.password = "open sesame";
  ASSERT_NE(PasswordKey("open sesame") & 0xFF, 0u);  // the bitmap really is scrambled
  patch.Finish(oldFile, newFile, 4, 3);

  ZPF_SetPassword("wrong");
  EXPECT_EQ(Apply(), ZPF_WRONG_PASSWORD);
  EXPECT_FALSE(fs::exists(newPath));

  ZPF_SetPassword("open sesame");
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(ReadFile(newPath), newFile);
}

TEST_F(Patch, FileWithoutPasswordEmptiesTheEnginePassword) {
  ZPF_SetPassword("open sesame");
  ASSERT_EQ(Apply(), ZPF_OK);
  EXPECT_STREQ(g_zpfEngine.password, "");

  fs::remove(newPath);
  patch.password = "open sesame";
  patch.Finish(oldFile, newFile, 4, 3);
  EXPECT_EQ(Apply(), ZPF_WRONG_PASSWORD);
}

int g_calls = 0;
void CountCall() { ++g_calls; }

TEST_F(Patch, CallbackSchedule) {
  const struct {
    int16_t interval;
    uint32_t blocks;
    int calls;
  } cases[] = {
      {100, 250, 3},  // before blocks 0, 100 and 200
      {100, 0, 0},   {100, 200, 2}, {100, 201, 3},
      {1, 7, 7},     {250, 250, 1}, {0, 7, 1},  // never divides by zero: once, before the first block
      {-5, 7, 1},
  };
  for (const auto& c : cases) {
    patch = TestPatch{};
    for (uint32_t i = 0; i < c.blocks; ++i) patch.Copy();
    patch.Finish(oldFile, {}, 0, c.blocks);
    fs::remove(newPath);
    g_calls = 0;
    ZPF_SetCallback(CountCall, c.interval);
    // blockSize 0 builds an empty NEW: an empty revision when it is missing.
    EXPECT_EQ(Apply(), ZPF_OK) << c.interval << "/" << c.blocks;
    EXPECT_EQ(g_calls, c.calls) << c.interval << "/" << c.blocks;
    EXPECT_TRUE(fs::exists(newPath));
  }
}

std::string g_innerPatch, g_innerOld, g_innerNew;
ZPF_STATUS g_innerStatus = 0;
void PatchFromCallback() {
  g_innerStatus = ZPF_Patch(g_innerPatch.c_str(), g_innerOld.c_str(), g_innerNew.c_str());
}

TEST_F(Patch, SecondPatchFromTheCallbackIsRefusedAndTheFirstGoesOn) {
  g_innerPatch = patchPath;
  g_innerOld = oldPath;
  g_innerNew = dir.Str("inner.bin");
  ZPF_SetCallback(PatchFromCallback, 1);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(g_innerStatus, ZPF_BUSY);
  EXPECT_FALSE(fs::exists(g_innerNew));
  EXPECT_EQ(ReadFile(newPath), newFile);
  EXPECT_STREQ(ZPF_LastErrorText(), "OK!");  // the running patch's status wins
}

// Outside input: each of these ends with a status, inside every buffer (the
// sanitizers watch), without a loop bounded only by the header.
struct MalformedCase {
  const char* name;
  std::function<void(Patch&, Bytes*)> spoil;  // changes the header, or the serialized bytes
  ZPF_STATUS status;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class PatchMalformed : public Patch, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(PatchMalformed, EndsWithAStatus) {
  const MalformedCase& c = GetParam();
  Bytes bytes;
  c.spoil(*this, nullptr);
  bytes = patch.Serialize();
  c.spoil(*this, &bytes);
  WriteFile(patchPath, bytes);
  EXPECT_EQ(ZPF_Patch(patchPath.c_str(), oldPath.c_str(), newPath.c_str()), c.status);
  if (c.status == ZPF_INVALID_ZPF) {
    EXPECT_FALSE(fs::exists(newPath));
  }
  EXPECT_EQ(g_zpfEngine.work, nullptr);
}

// Helpers for the table: a header change, or a change of the file's bytes.
std::function<void(Patch&, Bytes*)> Header(void (*change)(ZPF_HEADER*)) {
  return [change](Patch& t, Bytes* bytes) {
    if (bytes == nullptr) change(&t.patch.header);
  };
}
std::function<void(Patch&, Bytes*)> File(void (*change)(Bytes*)) {
  return [change](Patch&, Bytes* bytes) {
    if (bytes != nullptr) change(bytes);
  };
}
std::function<void(Patch&, Bytes*)> Blocks(void (*build)(TestPatch*, const Bytes& old)) {
  return [build](Patch& t, Bytes* bytes) {
    if (bytes != nullptr) return;
    t.patch = TestPatch{};
    build(&t.patch, t.oldFile);
  };
}

const MalformedCase kMalformed[] = {
    {"ShorterThanItsHeader", File([](Bytes* b) { b->resize(100); }), ZPF_INVALID_ZPF},
    {"OnlyMagicAndVersion", File([](Bytes* b) { b->resize(9); }), ZPF_INVALID_ZPF},
    {"EmptyFile", File([](Bytes* b) { b->clear(); }), ZPF_INVALID_ZPF},
    {"StringsPastTheEnd", File([](Bytes* b) { b->resize(130); }), ZPF_INVALID_ZPF},
    {"BitmapPastTheEnd", Header([](ZPF_HEADER* h) { h->controlLength = 1000; }), ZPF_INVALID_ZPF},
    {"HugeBitmap", Header([](ZPF_HEADER* h) { h->controlLength = 0xFFFFFFF0; }), ZPF_INVALID_ZPF},
    {"CommentOver2047", Header([](ZPF_HEADER* h) { h->commentLength = 2048; }), ZPF_INVALID_ZPF},
    {"BlockSizeOver256", Header([](ZPF_HEADER* h) { h->blockSize = 257; }), ZPF_INVALID_ZPF},
    {"BlocksInTheBillions", Header([](ZPF_HEADER* h) { h->blockCount = 3000000000u; }), ZPF_INVALID_ZPF},
    {"BlockSizeZeroBuildsNothing", Header([](ZPF_HEADER* h) { h->blockSize = 0; }), ZPF_NEW_CORRUPTED},
    {"NewSizeBeyondTheBlocks", Header([](ZPF_HEADER* h) { h->newSize = 1000; }), ZPF_NEW_CORRUPTED},
    {"DataOffsetPastTheEnd", Header([](ZPF_HEADER* h) { h->dataOffset = 0x7FFFFFFF; }), ZPF_NEW_CORRUPTED},
    {"DataOffsetAtTheTopOf32Bits", Header([](ZPF_HEADER* h) { h->dataOffset = 0xFFFFFFFF; }),
     ZPF_NEW_CORRUPTED},
    {"DataAreaCutShort", File([](Bytes* b) { b->resize(b->size() - 3); }), ZPF_NEW_CORRUPTED},
    {"OldPositionPastTheEnd", Blocks([](TestPatch* p, const Bytes& old) {
       p->Jump(0xFFFFF0);
       p->Finish(old, Bytes(old.begin(), old.begin() + 4), 4, 1);
     }),
     ZPF_NEW_CORRUPTED},
    {"CopyRunsOffTheEndOfOld", Blocks([](TestPatch* p, const Bytes& old) {
       p->Jump(62);
       p->Finish(old, Bytes(old.begin(), old.begin() + 4), 4, 1);
     }),
     ZPF_NEW_CORRUPTED},
    {"BitmapTooShortForItsFlags", Blocks([](TestPatch* p, const Bytes& old) {
       // One code-1 block of 256 bytes needs 258 bits; the bitmap has 8.
       p->Substitute({false, false, false, false, false, false}, {1, 2, 3, 4, 5, 6});
       p->Finish(old, PatternBytes(256, 4), 256, 1);
     }),
     ZPF_NEW_CORRUPTED},
    {"BitmapTooShortForAJump", Blocks([](TestPatch* p, const Bytes& old) {
       p->bits.PutCode(ZPF_OP_JUMP);
       p->Finish(old, Bytes(old.begin() + 1, old.begin() + 5), 4, 1);
     }),
     ZPF_NEW_CORRUPTED},
};

INSTANTIATE_TEST_SUITE_P(Inputs, PatchMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The format read straight from its description, one bit at a time, for
// comparing with the engine on generated patches.
Bytes ReferenceApply(const Bytes& old, const TestPatch& patch) {
  const Bytes& bitmap = patch.bits.bytes();
  uint64_t bit = 0;
  auto next = [&] {
    int value = bit / 8 < bitmap.size() ? (bitmap[bit / 8] >> (bit % 8)) & 1 : 0;
    ++bit;
    return value;
  };
  auto oldByte = [&](uint64_t at) { return at < old.size() ? old[at] : uint8_t(0); };
  size_t dataAt = 0;
  auto dataByte = [&] { return dataAt < patch.data.size() ? patch.data[dataAt++] : uint8_t(0); };
  Bytes out;
  uint64_t oldAt = 0;
  for (uint32_t k = 0; k < patch.header.blockCount; ++k) {
    uint32_t len = std::min<uint32_t>(patch.header.blockSize, patch.header.newSize - uint32_t(out.size()));
    int code = next() * 2;
    code += next();
    if (code == 2) {
      oldAt = 0;
      for (int i = 0; i < 24; ++i) oldAt |= uint64_t(next()) << i;
    }
    for (uint32_t j = 0; j < len; ++j) {
      if (code == 3) {
        out.push_back(dataByte());
        continue;
      }
      uint8_t b = oldByte(oldAt++);
      if (code == 1 && next() == 0) b = dataByte();
      out.push_back(b);
    }
  }
  return out;
}

// Mostly long copy runs, broken by the other codes, jumps sometimes past
// the end of OLD: the engine must give the reference's bytes and call back
// before every interval-th block, however the runs fall.
TEST_F(Patch, GeneratedPatchesMatchTheReference) {
  std::mt19937 random(2024);
  oldFile = PatternBytes(3000, 21);
  WriteFile(oldPath, oldFile);
  for (int round = 0; round < 40; ++round) {
    uint16_t blockSize = uint16_t(1 + random() % (round % 2 ? 256 : 8));
    uint32_t blocks = 50 + random() % 400;
    patch = TestPatch{};
    for (uint32_t k = 0; k < blocks; ++k) {
      uint32_t pick = random() % 100;
      if (pick < 80) {
        patch.Copy();
      } else if (pick < 88) {
        std::vector<bool> keep(blockSize);
        Bytes replacements;
        for (size_t j = 0; j < keep.size(); ++j)
          if (!(keep[j] = random() % 3 != 0)) replacements.push_back(uint8_t(random()));
        patch.Substitute(keep, replacements);
      } else if (pick < 95) {
        patch.Jump(random() % 3200);
      } else {
        Bytes literal(blockSize);
        for (uint8_t& b : literal) b = uint8_t(random());
        patch.Literal(literal);
      }
    }
    uint32_t newSize = blocks * blockSize - random() % (2 * blockSize);  // a short block, then surplus ones
    patch.header.blockSize = blockSize;
    patch.header.blockCount = blocks;
    patch.header.newSize = newSize;
    Bytes expected = ReferenceApply(oldFile, patch);
    patch.Finish(oldFile, expected, blockSize, blocks);

    int16_t interval = int16_t(1 + random() % 120);
    g_calls = 0;
    ZPF_SetCallback(CountCall, interval);
    fs::remove(newPath);
    ASSERT_EQ(Apply(), ZPF_OK) << "round " << round;
    ASSERT_EQ(ReadFile(newPath), expected) << "round " << round;
    EXPECT_EQ(g_calls, int((blocks + interval - 1) / interval)) << "round " << round;
  }
}

// OLD larger than any read buffer, jumps to anywhere in it and past its end,
// runs of every length across page boundaries: the reads of OLD, however
// they keep and reuse what they read, give the reference's bytes.
TEST_F(Patch, JumpsAcrossALargeOldMatchTheReference) {
  std::mt19937 random(99);
  oldFile = PatternBytes((5 << 20) + 1234, 23);  // ends inside a page
  WriteFile(oldPath, oldFile);
  for (int round = 0; round < 3; ++round) {
    const uint16_t blockSize = round == 0 ? 256 : uint16_t(1 + random() % 64);
    patch = TestPatch{};
    uint32_t blocks = 0;
    while (blocks < 20000) {
      uint32_t pick = random() % 100;
      if (pick < 40) {
        patch.Jump(random() % (oldFile.size() + 8192));  // anywhere, a little past the end too
      } else if (pick < 60) {
        patch.Jump(random() % 1024 * 4096 - 1 + random() % 3);  // at page boundaries
      } else {
        patch.Copy();
      }
      for (uint32_t run = random() % 40; run > 0; --run, ++blocks) patch.Copy();
      ++blocks;
    }
    patch.header.blockSize = blockSize;
    patch.header.blockCount = blocks;
    patch.header.newSize = blocks * blockSize;
    Bytes expected = ReferenceApply(oldFile, patch);
    patch.Finish(oldFile, expected, blockSize, blocks);
    fs::remove(newPath);
    ASSERT_EQ(Apply(), ZPF_OK) << "round " << round;
    ASSERT_EQ(ReadFile(newPath), expected) << "round " << round;
  }
}

// OLD around the size of the bytes a jump reaches, which the engine holds in
// memory while it reads the rest from the file: copies and substitutions
// that straddle that edge, jumps back into it after the rest was read, runs
// past OLD's end, and a byte changed on either side of the edge refused.
TEST_F(Patch, OldPastTheReachOfAJumpMatchesTheReferenceAndIsProvedWhole) {
  constexpr uint32_t kReach = ZPF_MAX_JUMP + 1;
  const uint16_t blockSize = 200;  // no divisor of the reach: blocks straddle its edge
  std::mt19937 random(5);
  for (uint64_t oldSize : {uint64_t{kReach} - 1, uint64_t{kReach}, uint64_t{kReach} + (300 << 10) + 5}) {
    oldFile = PatternBytes(size_t(oldSize), 41);
    WriteFile(oldPath, oldFile);
    patch = TestPatch{};
    uint32_t blocks = 0;
    for (int visit = 0; visit < 12; ++visit) {
      patch.Jump(visit % 3 == 2 ? uint32_t(random() % kReach) : kReach - 1 - uint32_t(random() % 1000));
      ++blocks;
      for (uint32_t run = 50 + random() % 2000; run > 0; --run, ++blocks) {
        if (random() % 10 != 0) {
          patch.Copy();
          continue;
        }
        std::vector<bool> keep(blockSize);
        Bytes replacements;
        for (size_t j = 0; j < keep.size(); ++j)
          if (!(keep[j] = random() % 4 != 0)) replacements.push_back(uint8_t(random()));
        patch.Substitute(keep, replacements);
      }
    }
    patch.header.blockSize = blockSize;
    patch.header.blockCount = blocks;
    patch.header.newSize = blocks * blockSize;
    Bytes expected = ReferenceApply(oldFile, patch);
    patch.Finish(oldFile, expected, blockSize, blocks);
    fs::remove(newPath);
    ASSERT_EQ(Apply(), ZPF_OK) << oldSize;
    ASSERT_EQ(ReadFile(newPath), expected) << oldSize;

    for (uint64_t changed : {uint64_t{0}, std::min<uint64_t>(kReach, oldSize) - 1, oldSize - 1}) {
      Bytes damaged = oldFile;
      damaged[changed] ^= 0x20;
      WriteFile(oldPath, damaged);
      fs::remove(newPath);
      EXPECT_EQ(Apply(), ZPF_INCORRECT_OLD) << oldSize << " " << changed;
      EXPECT_FALSE(fs::exists(newPath)) << oldSize << " " << changed;
    }
  }
}

// The patch and OLD are read in memory only where no one but their owner can
// change them, else through their streams: every combination rebuilds the
// same NEW, password-scrambled bitmap, jumps past OLD's end and all.
TEST_F(Patch, MappedAndReadFilesGiveTheSameNew) {
  std::mt19937 random(7);
  oldFile = PatternBytes((300 << 10) + 77, 31);
  WriteFile(oldPath, oldFile);
  patch = TestPatch{};
  const uint16_t blockSize = 8;
  uint32_t blocks = 0;
  for (; blocks < 40000; ++blocks) {
    uint32_t pick = random() % 100;
    if (pick < 70) {
      patch.Copy();
    } else if (pick < 80) {
      std::vector<bool> keep(blockSize);
      Bytes replacements;
      for (size_t j = 0; j < keep.size(); ++j)
        if (!(keep[j] = random() % 2 != 0)) replacements.push_back(uint8_t(random()));
      patch.Substitute(keep, replacements);
    } else if (pick < 95) {
      patch.Jump(random() % (oldFile.size() + 100));
    } else {
      Bytes literal(blockSize);
      for (uint8_t& b : literal) b = uint8_t(random());
      patch.Literal(literal);
    }
  }
  patch.header.blockSize = blockSize;
  patch.header.blockCount = blocks;
  patch.header.newSize = blocks * blockSize - 3;
  patch.password = "key";
  Bytes expected = ReferenceApply(oldFile, patch);
  patch.Finish(oldFile, expected, blockSize, blocks);
  ZPF_SetPassword("key");
  const struct {
    mode_t patchMode, oldMode;
  } cases[] = {{0644, 0644}, {0666, 0644}, {0644, 0666}, {0666, 0666}};
  for (const auto& c : cases) {
    WriteFile(patchPath, patch.Serialize());
    ASSERT_EQ(chmod(patchPath.c_str(), c.patchMode), 0);
    ASSERT_EQ(chmod(oldPath.c_str(), c.oldMode), 0);
    fs::remove(newPath);
    ASSERT_EQ(ZPF_Patch(patchPath.c_str(), oldPath.c_str(), newPath.c_str()), ZPF_OK)
        << std::oct << c.patchMode;
    ASSERT_EQ(ReadFile(newPath), expected) << std::oct << c.patchMode << " " << c.oldMode;
  }
}

// Hooks for an application in memory: OLD read from a view (its stream is
// there for the hook's sake), NEW collected by a memory stream.
struct ViewedFiles {
  FILE* oldFile = nullptr;
  FILE* newFile = nullptr;
  char* newBytes = nullptr;
  size_t newSize = 0;

  static ZPF_STATUS OpenOld(void* context, uint32_t, FILE** oldFile) {
    static char none[1];
    auto& files = *static_cast<ViewedFiles*>(context);
    files.oldFile = fmemopen(none, 1, "rb");
    *oldFile = files.oldFile;
    return ZPF_OK;
  }
  static ZPF_STATUS CreateNew(void* context, FILE** newFile) {
    auto& files = *static_cast<ViewedFiles*>(context);
    files.newFile = open_memstream(&files.newBytes, &files.newSize);
    *newFile = files.newFile;
    return ZPF_OK;
  }
};

// A copy whose allocation ends with its last byte: a read past it is a
// fault that the sanitizers see.
std::unique_ptr<uint8_t[]> ExactCopy(const Bytes& bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

// OLD and the patch in memory that ends where their bytes do: short blocks
// and jumps at OLD's last bytes, substitutions and literals at the end of
// the data area and past it (a data area cut short). Whatever a block reads
// whole in one step, nothing is read past either end, and the bytes past
// the ends read as 0.
TEST_F(Patch, ViewsAreNeverReadPastTheirEnds) {
  std::mt19937 random(515);
  oldFile = PatternBytes(1003, 41);
  for (int round = 0; round < 60; ++round) {
    const uint16_t blockSize = uint16_t(1 + random() % (round % 3 == 0 ? 64 : 20));
    patch = TestPatch{};
    uint32_t blocks = 30 + random() % 60;
    for (uint32_t k = 0; k < blocks; ++k) {
      uint32_t pick = random() % 100;
      if (pick < 35) {
        patch.Jump(uint32_t(oldFile.size() - random() % (2 * blockSize + 2)));  // at the very end
      } else if (pick < 55) {
        patch.Copy();
      } else if (pick < 85) {
        std::vector<bool> keep(blockSize);
        Bytes replacements;
        for (size_t j = 0; j < keep.size(); ++j)
          if (!(keep[j] = random() % 2 != 0)) replacements.push_back(uint8_t(1 + random() % 255));
        patch.Substitute(keep, replacements);
      } else {
        Bytes literal(blockSize);
        for (uint8_t& b : literal) b = uint8_t(1 + random() % 255);
        patch.Literal(literal);
      }
    }
    patch.data.resize(patch.data.size() - std::min<size_t>(patch.data.size(), random() % 40));
    patch.header.blockSize = blockSize;
    patch.header.blockCount = blocks;
    patch.header.newSize = blocks * blockSize - random() % blockSize;
    Bytes expected = ReferenceApply(oldFile, patch);
    patch.Finish(oldFile, expected, blockSize, blocks);

    Bytes serialized = patch.Serialize();
    auto patchBytes = ExactCopy(serialized);
    auto oldBytes = ExactCopy(oldFile);
    FILE* patchFile = fmemopen(serialized.data(), serialized.size(), "rb");
    ASSERT_NE(patchFile, nullptr);
    ViewedFiles files;
    ZPF_STREAM_HOOKS hooks{&files, ViewedFiles::OpenOld, ViewedFiles::CreateNew};
    PlatformFileView patchView{patchBytes.get(), serialized.size()};
    PlatformFileView oldView{oldBytes.get(), oldFile.size()};
    uint32_t newCrc = 0;
    uint32_t written = 0;
    ZPF_STATUS status = ZpfPatchWithViews(patchFile, patchView, hooks, &oldView, &newCrc, &written);
    (void)fclose(patchFile);
    if (files.oldFile != nullptr) (void)fclose(files.oldFile);
    ASSERT_NE(files.newFile, nullptr) << "round " << round;
    ASSERT_EQ(fclose(files.newFile), 0);
    Bytes built(files.newBytes, files.newBytes + files.newSize);
    free(files.newBytes);
    ASSERT_EQ(status, ZPF_OK) << "round " << round;
    ASSERT_EQ(built, expected) << "round " << round;
    EXPECT_EQ(written, newCrc);
  }
}

}  // namespace

namespace {

// Where several faults meet, the earlier check wins: the order is part of
// the contract (nothing about OLD is looked at before the patch, password
// and target are proven, and nothing is created before OLD is).
TEST_F(Patch, EarlierChecksWinWhenFaultsCombine) {
  const struct {
    const char* name;
    void (*arrange)(Patch&);
    ZPF_STATUS status;
  } cases[] = {
      {"magic before version",
       [](Patch& t) {
         memcpy(t.patch.header.magic, "zpf", 4);
         memcpy(t.patch.header.version, "1.40", 5);
       },
       ZPF_INVALID_ZPF},
      {"version before limits",
       [](Patch& t) {
         memcpy(t.patch.header.version, "1.40", 5);
         t.patch.header.blockSize = 300;
       },
       ZPF_VERSION_MISMATCH},
      {"limits before password",
       [](Patch& t) {
         t.patch.password = "pw";
         t.patch.Finish(t.oldFile, t.newFile, 300, 3);
       },
       ZPF_INVALID_ZPF},
      {"password before already patched",
       [](Patch& t) {
         t.patch.password = "pw";
         t.patch.Finish(t.oldFile, t.newFile, 4, 3);
         WriteFile(t.newPath, t.newFile);
       },
       ZPF_WRONG_PASSWORD},
      {"already patched before OLD",
       [](Patch& t) {
         WriteFile(t.newPath, t.newFile);
         WriteFile(t.oldPath, {1, 2, 3});
       },
       ZPF_ALREADY_PATCHED},
      {"OLD revision before same file",
       [](Patch& t) {
         WriteFile(t.oldPath, {1, 2, 3});
         t.newPath = t.oldPath;
       },
       ZPF_INCORRECT_OLD},
      {"missing OLD before creating NEW",
       [](Patch& t) {
         fs::remove(t.oldPath);
         t.newPath = t.dir.Str("no/dir/new.bin");
       },
       ZPF_CANT_OPEN_OLD},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::remove(newPath);
    newPath = dir.Str("new.bin");
    c.arrange(*this);
    EXPECT_EQ(Apply(), c.status) << c.name;
  }
}

std::string g_headPath;
void ReadHeadAndSwapCallback() {
  static ZPF_HEADINFO info;
  ZPF_ReadHead(g_headPath.c_str(), &info);  // fails: records status 2
  ++g_calls;
  ZPF_SetCallback(CountCall, 1);  // the interval applies only to the next patch
}

TEST_F(Patch, CallbackMayCallBackIntoTheEngine) {
  patch = TestPatch{};
  for (int k = 0; k < 25; ++k) patch.Copy();
  patch.Finish(oldFile, Bytes(oldFile.begin(), oldFile.begin() + 50), 2, 25);
  g_headPath = dir.Str("absent.zpf");
  g_calls = 0;
  ZPF_SetCallback(ReadHeadAndSwapCallback, 10);
  EXPECT_EQ(Apply(), ZPF_OK);
  EXPECT_EQ(g_calls, 3);  // the swapped-in callback runs before blocks 10 and 20
  EXPECT_STREQ(ZPF_LastErrorText(), "OK!");
}

std::string g_checksummedPath;
uint32_t g_checksumSeen = 0;
void ChecksumCallback() {
  g_checksumSeen = CrcOfFile(g_checksummedPath.c_str());
  ++g_calls;
}

// A callback may checksum a file while a patch is applied: the engine's
// memory (NEW's buffer, OLD's pages) stays the engine's, and the checksum
// is right.
TEST_F(Patch, CallbackMayChecksumAFileMeanwhile) {
  oldFile = PatternBytes(300000, 5);
  WriteFile(oldPath, oldFile);
  const Bytes other = PatternBytes(400000, 6);
  g_checksummedPath = dir.Str("other.bin");
  WriteFile(g_checksummedPath, other);
  ASSERT_EQ(chmod(g_checksummedPath.c_str(), 0666), 0);  // read through a stream, not in memory
  for (mode_t oldMode : {0644, 0666}) {                  // OLD in memory, or read through its stream
    ASSERT_EQ(chmod(oldPath.c_str(), oldMode), 0);
    patch = TestPatch{};
    for (int k = 0; k < 1000; ++k) {
      patch.Jump(uint32_t(k * 293 % 299000));
      patch.Literal(PatternBytes(200, uint32_t(k)));
    }
    patch.header.blockSize = 200;
    patch.header.blockCount = 2000;
    patch.header.newSize = 400000;
    Bytes expected = ReferenceApply(oldFile, patch);
    patch.Finish(oldFile, expected, 200, 2000);
    g_calls = 0;
    g_checksumSeen = 0;
    ZPF_SetCallback(ChecksumCallback, 100);
    fs::remove(newPath);
    ASSERT_EQ(Apply(), ZPF_OK) << std::oct << oldMode;
    EXPECT_EQ(ReadFile(newPath), expected) << std::oct << oldMode;
    EXPECT_EQ(g_calls, 20);
    EXPECT_EQ(g_checksumSeen, Crc(other));
  }
}

}  // namespace

namespace {

// Random damage anywhere in a patch (header fields included) ends with one
// of the engine's statuses and leaves the engine ready for the next patch;
// the sanitizers check every access on the way.
TEST_F(Patch, DamagedPatchesEndWithAStatus) {
  std::mt19937 random(77);
  patch = TestPatch{};
  Bytes expected;
  for (int k = 0; k < 30; ++k) {
    if (k % 3 == 0) {
      patch.Literal({uint8_t(k), 1, 2, 3});
      expected.insert(expected.end(), {uint8_t(k), 1, 2, 3});
    } else {
      patch.Jump(uint32_t(k));
      expected.insert(expected.end(), oldFile.begin() + k, oldFile.begin() + k + 4);
    }
  }
  patch.Finish(oldFile, expected, 4, 30);
  const Bytes intact = patch.Serialize();
  const ZPF_STATUS known[] = {ZPF_OK,
                              ZPF_INVALID_ZPF,
                              ZPF_VERSION_MISMATCH,
                              ZPF_WRONG_PASSWORD,
                              ZPF_ALREADY_PATCHED,
                              ZPF_INCORRECT_OLD,
                              ZPF_NEW_CORRUPTED};
  for (int round = 0; round < 200; ++round) {
    Bytes bytes = intact;
    int damage = 1 + int(random() % 4);
    for (int d = 0; d < damage; ++d) {
      // Mostly the header, where the lengths and offsets live.
      size_t at = random() % 2 ? random() % ZPF_HEADER_SIZE : random() % bytes.size();
      bytes[at] = uint8_t(random());
    }
    if (random() % 5 == 0) bytes.resize(random() % bytes.size());
    WriteFile(patchPath, bytes);
    fs::remove(newPath);
    ZPF_STATUS status = ZPF_Patch(patchPath.c_str(), oldPath.c_str(), newPath.c_str());
    EXPECT_NE(std::find(std::begin(known), std::end(known), status), std::end(known))
        << "round " << round << ": " << status;
    ASSERT_EQ(g_zpfEngine.work, nullptr) << "round " << round;
  }
}

}  // namespace
