// Patches from the builder applied by the engine itself, through files.
#include <gtest/gtest.h>

#include "tests/encoder/test_data.h"
#include "zpf/encoder.h"
#include "zpf/zpf.h"

namespace {

// Each test gets its own TempDir, so the fixed file names never collide between tests.
class EngineRoundTrip : public ::testing::Test {
 protected:
  // Builds the patch, writes OLD and the patch, and applies it to a fresh NEW.
  ZPF_STATUS BuildAndApply(const Bytes& old, const Bytes& nw, const ZpfEncodeOptions& options,
                           const char* applyPassword = "") {
    Bytes patch;
    // EXPECT rather than ASSERT: a failed build is recorded, yet the apply still runs on whatever
    // the patch vector holds.
    EXPECT_EQ(ZpfEncode(old.data(), old.size(), nw.data(), nw.size(), options, &patch), ZPF_ENCODE_OK);
    WriteFile(dir / "old.bin", old);
    WriteFile(dir / "p.zpf", patch);
    // Removing new.bin first lets the callers' existence checks reflect only this apply.
    std::filesystem::remove(dir / "new.bin");
    // The password is set before every apply, empty by default, so an earlier call's password
    // never carries over.
    ZPF_SetPassword(applyPassword);
    return ZPF_Patch((dir / "p.zpf").c_str(), (dir / "old.bin").c_str(), (dir / "new.bin").c_str());
  }

  void ExpectRebuilt(const Bytes& old, const Bytes& nw, const ZpfEncodeOptions& options) {
    ASSERT_EQ(BuildAndApply(old, nw, options), ZPF_OK) << ZPF_LastErrorText();
    EXPECT_TRUE(ReadFile(dir / "new.bin") == nw);
  }

  TempDir dir;
};

TEST_F(EngineRoundTrip, StructuredAndRandomPairsAtEveryKindOfBlockSize) {
  const struct {
    const char* name;
    Bytes old, nw;
  } pairs[] = {
      {"code with moved addresses and edits", CodeLike(5000, 0, 1), Edit(CodeLike(5000, 0x24, 1), 12, 2)},
      {"random with edits", RandomBytes(30000, 3), Edit(RandomBytes(30000, 3), 25, 4)},
      {"unrelated", RandomBytes(2000, 5), RandomBytes(2500, 6)},
  };
  for (const auto& pair : pairs)
    for (int blockSize : {1, 4, 255, 256, 0}) {
      SCOPED_TRACE(std::string(pair.name) + ", block size " + std::to_string(blockSize));
      ZpfEncodeOptions o;
      o.blockSize = blockSize;
      ExpectRebuilt(pair.old, pair.nw, o);
    }
}

TEST_F(EngineRoundTrip, EmptyOldEmptyNewAndBoth) {
  const struct {
    const char* name;
    Bytes old, nw;
  } cases[] = {
      {"empty OLD", {}, RandomBytes(777, 7)},
      {"empty NEW", RandomBytes(777, 8), {}},
      {"both empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRebuilt(c.old, c.nw, {});
    // Even an empty NEW must leave a file behind; the byte comparison alone cannot show this,
    // since reading a missing file also gives no bytes.
    EXPECT_TRUE(std::filesystem::exists(dir / "new.bin"));
  }
}

TEST_F(EngineRoundTrip, ProtectedPatchAppliesOnlyWithItsPassword) {
  Bytes old = CodeLike(2000, 0, 9), nw = Edit(old, 6, 10);
  ZpfEncodeOptions o;
  o.password = "open sesame";
  // An empty password and one differing by a single letter's case are both refused, and no NEW
  // file is created.
  EXPECT_EQ(BuildAndApply(old, nw, o, ""), ZPF_WRONG_PASSWORD);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
  EXPECT_EQ(BuildAndApply(old, nw, o, "open sesamE"), ZPF_WRONG_PASSWORD);
  ASSERT_EQ(BuildAndApply(old, nw, o, "open sesame"), ZPF_OK);
  EXPECT_TRUE(ReadFile(dir / "new.bin") == nw);
}

TEST_F(EngineRoundTrip, PropertyRandomPairs) {
  Rng rng(11);
  for (int trial = 0; trial < 25; ++trial) {
    // Below(5000) can be 0, giving an empty OLD that Edit still handles.
    Bytes old = RandomBytes(rng.Below(5000), rng.Next());
    Bytes nw = Edit(old, rng.Below(20), rng.Next());
    ZpfEncodeOptions o;
    // Below(257) gives 0 through 256, covering the automatic choice and every allowed size.
    o.blockSize = int(rng.Below(257));  // 0 = auto
    SCOPED_TRACE("trial " + std::to_string(trial) + ", block size " + std::to_string(o.blockSize));
    ExpectRebuilt(old, nw, o);
  }
}

}  // namespace
