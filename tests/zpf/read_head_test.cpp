/*
 * Tests for ZPF_ReadHead, which reads a patch's header into a ZPF_HEADINFO. Each test changes the
 * fixture's patch, writes it to a temporary file and reads it back. It then checks the return
 * value: 1 for success, -1 for an invalid file, -2 for another version and 0 for a file that
 * cannot be opened. It also checks which fields of info_ were written and which kept their 'x'
 * fill.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/zpf/patch_builder.h"
#include "zpf/engine_state.h"
#include "zpf/zpf.h"

namespace {

class ReadHead : public ::testing::Test {
 protected:
  void SetUp() override {
    // OLD of 40 bytes and NEW of 10. Finish runs after the comment is set, with block size 4 and
    // count 3, the values the tests expect back. A test that changes the strings calls Finish
    // again.
    oldFile_ = PatternBytes(40, 1);
    newFile_ = PatternBytes(10, 2);
    patch_ = LiteralPatch(oldFile_, newFile_);
    patch_.comment = "a comment";
    patch_.Finish(oldFile_, newFile_, 4, 3);
    memset(&info_, 'x', sizeof info_);  // shows what the reader leaves alone
    // Reset so that a test can tell a status left alone, as the "OK!" check after success does,
    // from one the read set.
    g_zpfEngine.lastStatus = ZPF_OK;
  }

  ZPF_STATUS Read() {
    // The patch is serialized anew at each call, so loops can change the header between reads.
    WriteFile(dir_ / "p.zpf", patch_.Serialize());
    return ZPF_ReadHead(dir_.Str("p.zpf").c_str(), &info_);
  }

  bool InfoUntouched() const {
    const char* raw = reinterpret_cast<const char*>(&info_);
    for (size_t i = 0; i < sizeof info_; ++i)
      if (raw[i] != 'x') return false;
    return true;
  }

  TempDir dir_;
  Bytes oldFile_, newFile_;
  TestPatch patch_;
  ZPF_HEADINFO info_;
};

TEST_F(ReadHead, ValidFileFillsEveryField) {
  patch_.header.version[5] = 0x33;  // the byte behind the version is not examined
  patch_.header.passwordCrc = 0x1234;
  ASSERT_EQ(Read(), 1);
  EXPECT_EQ(memcmp(info_.version, "1.50", 4), 0);
  EXPECT_STREQ(info_.authorName, "Test author");
  EXPECT_STREQ(info_.oldName, "OLD.DLL");
  EXPECT_STREQ(info_.newName, "NEW.DLL");
  EXPECT_STREQ(info_.comment, "a comment");
  EXPECT_EQ(info_.oldCrc, Crc(oldFile_));
  EXPECT_EQ(info_.blockSize, 4);
  EXPECT_EQ(info_.blockCount, 3u);
  EXPECT_EQ(info_.hasPassword, 1);
  EXPECT_STREQ(ZPF_LastErrorText(), "OK!");  // success leaves the last status
}

TEST_F(ReadHead, EmptyStringsAndNoPassword) {
  patch_.author = patch_.oldName = patch_.newName = patch_.comment = "";
  patch_.Finish(oldFile_, newFile_, 4, 3);
  ASSERT_EQ(Read(), 1);
  EXPECT_STREQ(info_.authorName, "");
  EXPECT_STREQ(info_.comment, "");
  EXPECT_EQ(info_.hasPassword, 0);
}

TEST_F(ReadHead, MagicLettersInAnyCaseAreAccepted) {
  for (const char* magic : {"zpf", "zPf", "ZPF"}) {
    memcpy(patch_.header.magic, magic, 4);
    EXPECT_EQ(Read(), 1) << magic;
  }
}

TEST_F(ReadHead, WrongMagicLeavesInfoAlone) {
  for (const char* magic : {"ZPX", "ZP\0\0", "\0\0\0\0"}) {
    memcpy(patch_.header.magic, magic, 4);
    EXPECT_EQ(Read(), -1) << magic;
    EXPECT_EQ(g_zpfEngine.lastStatus, ZPF_INVALID_ZPF);
    EXPECT_TRUE(InfoUntouched());
  }
  memcpy(patch_.header.magic, "ZPFX", 4);  // a fourth letter before the zero
  EXPECT_EQ(Read(), -1);
}

TEST_F(ReadHead, OtherVersionFillsFixedFieldsButNotTheStrings) {
  // Five bytes copy the terminator with the text.
  memcpy(patch_.header.version, "1.40", 5);
  EXPECT_EQ(Read(), -2);
  EXPECT_STREQ(ZPF_LastErrorText(), "ZPF file version mismatch!");
  EXPECT_EQ(memcmp(info_.version, "1.40", 4), 0);
  EXPECT_EQ(info_.oldCrc, Crc(oldFile_));
  EXPECT_EQ(info_.blockSize, 4);
  EXPECT_EQ(info_.blockCount, 3u);
  EXPECT_EQ(info_.hasPassword, 0);
  // On a version mismatch the fixed fields are filled but the strings keep their 'x' fill.
  EXPECT_EQ(info_.authorName[0], 'x');
  EXPECT_EQ(info_.comment[0], 'x');
}

TEST_F(ReadHead, ShortVersionIsTerminated) {
  // The zero at index 3 ends the version early. info_.version must come back terminated there
  // rather than run into the 'x' bytes.
  memcpy(patch_.header.version, "1.5\0", 5);
  EXPECT_EQ(Read(), -2);
  EXPECT_STREQ(info_.version, "1.5");
}

TEST_F(ReadHead, MissingFileLeavesInfoAlone) {
  EXPECT_EQ(ZPF_ReadHead(dir_.Str("absent.zpf").c_str(), &info_), 0);
  EXPECT_STREQ(ZPF_LastErrorText(), "Can't open ZPF file!");
  EXPECT_TRUE(InfoUntouched());
}

// Fields are sized for the format's limits: a header beyond them, or a file
// that does not hold what its header announces, is refused untouched.
TEST_F(ReadHead, HeadersOutsideTheLimitsAreInvalid) {
  const struct {
    const char* name;
    void (*change)(TestPatch*);
  } cases[] = {
      {"comment of 2048", [](TestPatch* p) { p->header.commentLength = 2048; }},
      {"strings past the end", [](TestPatch* p) { p->header.authorNameLength = 255; }},
      {"block size 257", [](TestPatch* p) { p->header.blockSize = 257; }},
  };
  for (const auto& c : cases) {
    // Called by hand so each case starts from a fresh patch and a freshly filled info_, rather
    // than from the previous case's change.
    SetUp();
    c.change(&patch_);
    EXPECT_EQ(Read(), -1) << c.name;
    EXPECT_EQ(g_zpfEngine.lastStatus, ZPF_INVALID_ZPF) << c.name;
    EXPECT_TRUE(InfoUntouched()) << c.name;
  }
}

TEST_F(ReadHead, FileShorterThanItsHeader) {
  Bytes bytes = patch_.Serialize();
  // Cut to 100 bytes, the file holds less than its header announces and must read as invalid.
  bytes.resize(100);
  WriteFile(dir_ / "short.zpf", bytes);
  EXPECT_EQ(ZPF_ReadHead(dir_.Str("short.zpf").c_str(), &info_), -1);
  EXPECT_EQ(g_zpfEngine.lastStatus, ZPF_INVALID_ZPF);
}

}  // namespace
