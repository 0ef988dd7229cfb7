// Standard file operations on OS/2 paths, and the CR LF text mode.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "temp_drive.h"

namespace {

using FilesTest = TempDrive;

TEST_F(FilesTest, TextWritesCrLfBinaryAndReadsAreUntouched) {
  struct Case {
    const char* mode;
    const char* firstWrite;
    std::string expected;
  };
  const Case cases[] = {
      {"w", "a\nb\n\n", "a\r\nb\r\n\r\n"},
      {"wb", "a\nb\n", "a\nb\n"},
      {"w+", "x\n", "x\r\n"},
      {"wt", "no line end", "no line end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FILE* f = PlatformOpenFile("T:\\OUT.TXT", c.mode);
    ASSERT_NE(f, nullptr);
    std::fputs(c.firstWrite, f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(ReadHost("OUT.TXT"), c.expected);
  }
}

TEST_F(FilesTest, TextAppendAddsToTheEndWithCrLf) {
  WriteHost("Mendra.Log", "old\r\n");
  for (int i = 0; i < 2; ++i) {
    FILE* f = PlatformOpenFile("T:\\MENDRA.LOG", "a");  // finds the file in any case
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "line %d\n", i);
    EXPECT_EQ(std::fclose(f), 0);
  }
  EXPECT_EQ(ReadHost("Mendra.Log"), "old\r\nline 0\r\nline 1\r\n");
}

TEST_F(FilesTest, LargeTextWriteCrossesBufferBoundaries) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    text += "row\n";
    expected += "row\r\n";
  }
  FILE* f = PlatformOpenFile("T:\\big.cmd", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fflush(f), 0);
  EXPECT_EQ(std::ftell(f), static_cast<long>(expected.size()));  // a position in the file's bytes
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(ReadHost("big.cmd"), expected);
}

// A file that may not grow: the failure must reach the caller, not be
// swallowed by the text translation.
TEST_F(FilesTest, WriteFailuresReachTheCaller) {
  WriteHost("grown.cmd", "");
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  for (const char* mode : {"w", "wb", "a"}) {
    SCOPED_TRACE(mode);
    FILE* f = PlatformOpenFile(mode[0] == 'a' ? "T:\\grown.cmd" : "T:\\new.cmd", mode);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) continue;
    std::fputs("line\n", f);
    EXPECT_NE(std::fflush(f), 0);
    EXPECT_NE(std::ferror(f), 0);
    (void)std::fclose(f);  // fails again on the bytes still buffered
  }
  (void)setrlimit(RLIMIT_FSIZE, &before);
  (void)std::signal(SIGXFSZ, oldHandler);
}

TEST_F(FilesTest, TextReadSeesStoredBytes) {
  WriteHost("in.txt", "a\r\nb");
  FILE* f = PlatformOpenFile("T:\\IN.TXT", "r");
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 4u);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_STREQ(buffer, "a\r\nb");
}

TEST_F(FilesTest, OpenFailuresSetErrno) {
  unsetenv("OS2_DRIVE_Q");
  struct Case {
    std::string path;
    const char* mode;
    int err;
  };
  const Case cases[] = {
      {"T:\\missing.bin", "rb", ENOENT},
      {"T:\\NoDir\\x.txt", "w", ENOENT},
      {"Q:\\x", "r", ENODEV},
      {"T:\\" + std::string(300, 'n'), "w", ENAMETOOLONG},
      {"T:\\x.txt", "q", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    errno = 0;
    EXPECT_EQ(PlatformOpenFile(c.path.c_str(), c.mode), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

TEST_F(FilesTest, PathExistsForFilesAndFoldersInAnyCase) {
  MakeHostDir("Sub");
  WriteHost("Sub/File.Dat", "1");
  EXPECT_EQ(PlatformPathExists("T:\\sub\\file.dat"), 1);
  EXPECT_EQ(PlatformPathExists("T:\\SUB"), 1);
  EXPECT_EQ(PlatformPathExists("T:\\Sub\\Other.Dat"), 0);
  EXPECT_EQ(PlatformPathExists("Q:\\Sub"), 0);
}

TEST_F(FilesTest, SetAndGetFileTimes) {
  WriteHost("stamp.dll", "x");
  ASSERT_EQ(PlatformSetFileTimes("T:\\STAMP.DLL", 1000000000u, 1234567891u), 0);
  struct stat st;
  ASSERT_EQ(stat(Host("stamp.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1234567891);
  uint32_t access = 0;
  uint32_t write = 0;
  ASSERT_EQ(PlatformGetFileTimes("T:\\Stamp.Dll", &access, &write), 0);
  EXPECT_EQ(access, 1000000000u);
  EXPECT_EQ(write, 1234567891u);  // to the second, not in two-second steps
  EXPECT_EQ(PlatformSetFileTimes("T:\\absent.dll", 1, 1), -1);
  EXPECT_EQ(PlatformGetFileTimes("T:\\absent.dll", &access, &write), -1);
}

TEST_F(FilesTest, SameFile) {
  WriteHost("One.dll", "1");
  WriteHost("Two.dll", "1");
  std::string plainPath = Host("One.dll");
  EXPECT_EQ(PlatformSameFile("T:\\ONE.DLL", plainPath.c_str()), 1);
  EXPECT_EQ(PlatformSameFile("T:\\One.dll", "T:\\Two.dll"), 0);
  EXPECT_EQ(PlatformSameFile("T:\\One.dll", "T:\\Three.dll"), 0);
}

// Only what an atomic copy to the target leaves is removed: the exact name
// pattern, regular files, in the target's own folder, reached without a link.
TEST_F(FilesTest, RemoveCopyLeftoversRemovesOnlyTheTargetsTemporaries) {
  MakeHostDir("Inst");
  MakeHostDir("Inst/Sub");
  MakeHostDir("Elsewhere");
  WriteHost("Inst/Sub/VNTLCOMN.DLL", "installed");
  const struct {
    const char* name;
    bool removed;
  } entries[] = {
      {".VNTLCOMN.DLL.aB3xY9", true},  {".vntlcomn.dll.ZZZZZZ", true},  // the host name in another case
      {".VNTLCOMN.DLL.abc12", false},  {".VNTLCOMN.DLL.abc1234", false}, {".VNTLCOMN.DLL.abc-12", false},
      {"VNTLCOMN.DLL.abcdef", false},  {".VNTLCOMX.DLL.abcdef", false},  {".VNTLCOMN.DLLXabcdef", false},
      {".VNTLCOMN.DLL.dir123", false},  // a folder
      {".VNTLCOMN.DLL.lnk123", false},  // a link
  };
  for (const auto& e : entries) {
    std::string path = std::string("Inst/Sub/") + e.name;
    if (std::string(e.name).find("dir123") != std::string::npos) {
      MakeHostDir(path);
    } else if (std::string(e.name).find("lnk123") != std::string::npos) {
      ASSERT_EQ(symlink(Host("Elsewhere/KEEP").c_str(), Host(path).c_str()), 0);
    } else {
      WriteHost(path, "partial");
    }
  }
  WriteHost("Elsewhere/KEEP", "not ours");
  // The same name behind a linked folder below the base is not looked at.
  WriteHost("Elsewhere/.VNTLCOMN.DLL.aB3xY9", "behind a link");
  ASSERT_EQ(symlink(Host("Elsewhere").c_str(), Host("Inst/Linked").c_str()), 0);

  EXPECT_EQ(PlatformRemoveCopyLeftovers("T:\\INST", "T:\\INST\\SUB\\vntlcomn.dll"), 2);
  for (const auto& e : entries) {
    EXPECT_EQ(HostExists(std::string("Inst/Sub/") + e.name), !e.removed) << e.name;
  }
  EXPECT_EQ(ReadHost("Inst/Sub/VNTLCOMN.DLL"), "installed");
  EXPECT_EQ(PlatformRemoveCopyLeftovers("T:\\Inst", "T:\\Inst\\Linked\\VNTLCOMN.DLL"), 0);
  EXPECT_EQ(PlatformRemoveCopyLeftovers("T:\\Inst\\Sub", "T:\\Elsewhere\\VNTLCOMN.DLL"), 0);  // not below
  EXPECT_EQ(ReadHost("Elsewhere/.VNTLCOMN.DLL.aB3xY9"), "behind a link");
  EXPECT_EQ(ReadHost("Elsewhere/KEEP"), "not ours");
}

// Many targets at once, as the clean-up before a run asks: each target's
// temporaries go, in whichever folder and however its name is spelt, and a
// temporary of a name that is not asked for stays, even beside one that is.
TEST_F(FilesTest, RemoveCopyLeftoversOfManyTargetsTakesEachTargetsTemporariesInEveryFolder) {
  MakeHostDir("Inst");
  MakeHostDir("Inst/Work");
  MakeHostDir("Inst/Work/PATCHED");
  const struct {
    const char* path;
    bool removed;
  } files[] = {
      {"Inst/.A.DLL.aaaaaa", true},
      {"Inst/.b.dll.bbbbbb", true},
      {"Inst/.C.DLL.cccccc", false},
      {"Inst/Work/.A.DLL.dddddd", true},
      {"Inst/Work/.B.DLL.eeeeee", true},
      {"Inst/Work/PATCHED/.A.DLL.ffffff", true},
      {"Inst/Work/PATCHED/.C.DLL.gggggg", false},
  };
  for (const auto& f : files) WriteHost(f.path, "partial");
  WriteHost("Inst/b.dll", "installed");  // the host name in another case
  const char* targets[] = {
      "T:\\INST\\A.DLL",
      "T:\\INST\\B.DLL",
      "T:\\INST\\Work\\A.DLL",
      "T:\\INST\\Work\\B.DLL",
      "T:\\INST\\Work\\PATCHED\\A.DLL",
      "T:\\INST\\Work\\PATCHED\\B.DLL",
  };
  EXPECT_EQ(PlatformRemoveCopyLeftoversOf("T:\\INST", targets, sizeof targets / sizeof targets[0]), 5);
  for (const auto& f : files) EXPECT_EQ(HostExists(f.path), !f.removed) << f.path;
  EXPECT_EQ(ReadHost("Inst/b.dll"), "installed");
}

}  // namespace
