#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/zpf/patch_builder.h"

namespace {

struct ToolRun {
  int exitStatus;
  std::string out;
  std::string err;
};

class Tool : public ::testing::Test {
 protected:
  ToolRun Zpf(const std::string& arguments) {
    std::string command = std::string(ZPF_TOOL) + " " + arguments + " >" + dir.Str("out") + " 2>" + dir.Str("err") +
                          " </dev/null";
    int raw = std::system(command.c_str());
    Bytes out = ReadFile(dir / "out"), err = ReadFile(dir / "err");
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
  }

  void WritePatch(const std::string& password = "") {
    oldFile = PatternBytes(32, 1);
    newFile = PatternBytes(9, 2);
    WriteFile(dir / "old.bin", oldFile);
    TestPatch patch = LiteralPatch(oldFile, newFile);
    patch.password = password;
    patch.comment = "line\x01";
    patch.Finish(oldFile, newFile, 4, 3);
    patch.header.newWriteTime = 946684800;  // 2000-01-01 00:00:00 UTC
    WriteFile(dir / "p.zpf", patch.Serialize());
  }

  std::string Paths() { return dir.Str("p.zpf") + " " + dir.Str("old.bin") + " " + dir.Str("new.bin"); }

  TempDir dir;
  Bytes oldFile, newFile;
};

TEST_F(Tool, UsageHelpAndVersion) {
  const struct {
    const char* arguments;
    int exitStatus;
    bool onStdout;
  } cases[] = {
      {"", 2, false},
      {"--help", 0, true},
      {"--version", 0, true},
      {"frobnicate", 2, false},
      {"info --help", 0, true},
      {"info --version", 0, true},
      {"info", 2, false},
      {"info a b", 2, false},
      {"apply --help", 0, true},
      {"apply --version", 0, true},
      {"apply a b", 2, false},
      {"apply a b c d", 2, false},
      {"apply --password", 2, false},
      {"apply --fast a b c", 2, false},
  };
  for (const auto& c : cases) {
    ToolRun run = Zpf(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.arguments;
    EXPECT_EQ(!run.out.empty(), c.onStdout) << c.arguments;
    EXPECT_EQ(!run.err.empty(), !c.onStdout) << c.arguments;
  }
}

TEST_F(Tool, ApplyPrintsTheStatusText) {
  WritePatch();
  ToolRun run = Zpf("apply " + Paths());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "OK!\n");
  EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);

  run = Zpf("apply " + Paths());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "zpf apply: NEW file was already patched! (status 11)\n");
}

TEST_F(Tool, ApplyQuietAndPassword) {
  WritePatch("pw");
  ToolRun run = Zpf("apply --quiet " + Paths());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "zpf apply: Wrong password! (status 12)\n");

  run = Zpf("apply --quiet --password pw " + Paths());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(dir / "new.bin"), newFile);
}

TEST_F(Tool, InfoShowsFieldsAndStrings) {
  WritePatch("pw");
  ToolRun run = Zpf("info " + dir.Str("p.zpf"));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  for (const std::string& line : {
           std::string("Block size:       4 bytes\n"),
           std::string("Block count:      3\n"),
           std::string("NEW size:         9 bytes\n"),
           "OLD CRC-32:       0x" + [&] {
             char hex[9];
             snprintf(hex, sizeof hex, "%08X", Crc(oldFile));
             return std::string(hex);
           }() + "\n",
           std::string("NEW write time:   2000-01-01 00:00:00 UTC (946684800)\n"),
           std::string("Password:         yes"),
           std::string("Author:           \"Test author\"\n"),
           std::string("OLD name:         \"OLD.DLL\"\n"),
           std::string("Comment:          \"line\\x01\"\n"),
       })
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(Tool, InfoReportsUnreadableFiles) {
  ToolRun run = Zpf("info " + dir.Str("absent.zpf"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Can't open ZPF file!"), std::string::npos);

  // Another version: the fixed fields are shown, the strings are not read.
  oldFile = PatternBytes(32, 1);
  TestPatch other = LiteralPatch(oldFile, PatternBytes(9, 2));
  memcpy(other.header.version, "1.40", 5);
  WriteFile(dir / "other.zpf", other.Serialize());
  run = Zpf("info " + dir.Str("other.zpf"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("Version:          \"1.40\"\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Author:"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("ZPF file version mismatch!"), std::string::npos);

  WriteFile(dir / "junk.zpf", ToBytes("not a patch"));
  run = Zpf("info " + dir.Str("junk.zpf"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Invalid ZPF file!"), std::string::npos);
}

}  // namespace
