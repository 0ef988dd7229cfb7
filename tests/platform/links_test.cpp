// Symbolic links planted where the utility writes: nothing that creates,
// truncates, appends to, deletes or changes the attributes of a file goes
// through a link to its target. Reading through a link stays allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

class LinksTest : public TempDrive {
 protected:
  // OUTSIDE/target.dll stands for a file outside the installation, with
  // `mode`; T:\link.dll points to it.
  void PlantLink(mode_t mode) {
    MakeHostDir("OUTSIDE");
    WriteHost("OUTSIDE/target.dll", "outside");
    ASSERT_EQ(chmod(Host("OUTSIDE/target.dll").c_str(), mode), 0);
    ASSERT_EQ(symlink(Host("OUTSIDE/target.dll").c_str(), Host("link.dll").c_str()), 0);
    // The link's own stamps, far from the target's and from now, so that a
    // change to them shows.
    struct timespec times[2] = {{kLinkTime, 0}, {kLinkTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("link.dll").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(stat(Host("OUTSIDE/target.dll").c_str(), &before_), 0);
  }

  // The target as it was: content, mode and write time.
  void ExpectTargetUntouched() {
    struct stat after;
    ASSERT_EQ(stat(Host("OUTSIDE/target.dll").c_str(), &after), 0);
    EXPECT_EQ(ReadHost("OUTSIDE/target.dll"), "outside");
    EXPECT_EQ(after.st_mode, before_.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before_.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
  }

  // The link is still there, with its own stamps as planted.
  void ExpectLinkUntouched() const {
    struct stat st;
    ASSERT_EQ(lstat(Host("link.dll").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtim.tv_sec, kLinkTime);
    EXPECT_EQ(st.st_atim.tv_sec, kLinkTime);
  }

  static constexpr time_t kLinkTime = 1000000000;  // 2001-09-09
  struct stat before_ = {};
};

// Each write-like operation on T:\link.dll fails and leaves the link and its
// target as they were, for a writable and for a read-only target.
TEST_F(LinksTest, NoWriteGoesThroughALinkAtTheLastComponent) {
  struct Case {
    const char* what;
    std::function<bool()> refused;  // runs the operation; true when it failed
  };
  auto opens = [](const char* mode) {
    return [mode] {
      FILE* f = PlatformOpenFile("T:\\link.dll", mode);
      if (f == nullptr) return errno == ELOOP;
      std::fputs("written", f);
      EXPECT_EQ(std::fclose(f), 0);
      return false;
    };
  };
  // Read-only, hidden and system clear; dates given, so that a call that
  // goes past the link check would stamp something.
  FILESTATUS3 clearAll = {};
  clearAll.fdateLastWrite = clearAll.fdateLastAccess = {3, 2, 2001 - 1980};
  clearAll.ftimeLastWrite = clearAll.ftimeLastAccess = {2, 5, 4};
  const Case cases[] = {
      {"create binary", opens("wb")},
      {"create text", opens("w")},
      {"append text", opens("a")},
      {"append binary", opens("ab")},
      {"update", opens("r+b")},
      {"update, truncating", opens("w+")},
      {"times", [] { return PlatformSetFileTimes("T:\\link.dll", 1000, 1000) != 0; }},
      {"attributes",
       [&clearAll] {
         return DosSetPathInfo("T:\\link.dll", FIL_STANDARD, &clearAll, sizeof clearAll, 0) ==
                ERROR_ACCESS_DENIED;
       }},
  };
  for (mode_t mode : {mode_t(0644), mode_t(0444)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mode == 0444 ? ", read-only target" : ", writable target"));
      (void)std::remove(Host("link.dll").c_str());  // left from the case before, or not
      std::string command =
          "chmod -R u+w '" + Host("OUTSIDE") + "' 2>/dev/null; rm -rf '" + Host("OUTSIDE") + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
      PlantLink(mode);
      EXPECT_TRUE(c.refused());
      ExpectTargetUntouched();
      ExpectLinkUntouched();
    }
  }
}

// Deleting a link removes the link, never its target, even where the target
// is read-only (which would refuse the deletion of the file itself).
TEST_F(LinksTest, DeleteRemovesTheLinkItself) {
  PlantLink(0444);
  EXPECT_EQ(DosDelete("T:\\link.dll"), NO_ERROR);
  EXPECT_FALSE(HostExists("link.dll"));
  ExpectTargetUntouched();
}

// Reading follows links; a copy over a link replaces the link by a file of
// its own, as a replacement by rename does, and the target stays.
TEST_F(LinksTest, ReadingFollowsAndACopyReplacesTheLink) {
  PlantLink(0644);
  FILE* f = PlatformOpenFile("T:\\link.dll", "rb");
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, f), 7u);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_STREQ(text, "outside");
  FILESTATUS3 info = {};
  EXPECT_EQ(DosQueryPathInfo("T:\\link.dll", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  EXPECT_EQ(info.cbFile, 7u);
  EXPECT_EQ(DosCopy("T:\\link.dll", "T:\\copy.dll", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(ReadHost("copy.dll"), "outside");

  WriteHost("new.dll", "new revision");
  EXPECT_EQ(DosCopy("T:\\new.dll", "T:\\link.dll", DCPY_EXISTING), NO_ERROR);
  struct stat st;
  ASSERT_EQ(lstat(Host("link.dll").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadHost("link.dll"), "new revision");
  ExpectTargetUntouched();
}

TEST_F(LinksTest, LinkTestAndFlushLookAtTheNameItself) {
  PlantLink(0644);
  MakeHostDir("DIR");
  ASSERT_EQ(symlink(Host("DIR").c_str(), Host("dirlink").c_str()), 0);
  WriteHost("plain.dll", "plain");
  EXPECT_EQ(PlatformIsSymbolicLink("T:\\link.dll"), 1);
  EXPECT_EQ(PlatformIsSymbolicLink("T:\\DIRLINK"), 1);  // found in any case
  EXPECT_EQ(PlatformIsSymbolicLink("T:\\DIR"), 0);
  EXPECT_EQ(PlatformIsSymbolicLink("T:\\plain.dll"), 0);
  EXPECT_EQ(PlatformIsSymbolicLink("T:\\absent.dll"), 0);

  EXPECT_EQ(PlatformFlushFileData("T:\\plain.dll"), 0);
  EXPECT_EQ(PlatformFlushFileData("T:\\link.dll"), -1);
  EXPECT_EQ(PlatformFlushFileData("T:\\absent.dll"), -1);
}

// A hard link at the name: OUTSIDE/target.dll has a second name, T:\link.dll.
// Whatever creates the file anew replaces the name; whatever would write,
// append or change attributes in place refuses or first makes the name a
// file of its own. The target keeps its bytes, mode and times.
TEST_F(LinksTest, NothingIsWrittenOrChangedInPlaceThroughASecondName) {
  struct Case {
    const char* what;
    mode_t mode;
    std::function<bool()> run;  // true when it did what it should
    const char* nameHolds;      // the name's content afterwards; null: unchanged (the target's)
  };
  auto creates = [](const char* mode) {
    return [mode] {
      FILE* f = PlatformOpenFile("T:\\link.dll", mode);
      if (f == nullptr) return false;
      std::fputs("written", f);
      return std::fclose(f) == 0;
    };
  };
  auto refuses = [](const char* mode) {
    return [mode] {
      errno = 0;
      FILE* f = PlatformOpenFile("T:\\link.dll", mode);
      if (f != nullptr) (void)std::fclose(f);
      return f == nullptr && errno == EMLINK;
    };
  };
  auto setsAttributes = [](ULONG attributes) {
    return [attributes] {
      FILESTATUS3 info = {};
      if (DosQueryPathInfo("T:\\link.dll", FIL_STANDARD, &info, sizeof info) != NO_ERROR) return false;
      info.attrFile = attributes;
      return DosSetPathInfo("T:\\link.dll", FIL_STANDARD, &info, sizeof info, 0) == NO_ERROR;
    };
  };
  const Case cases[] = {
      {"create binary", 0644, creates("wb"), "written"},
      {"create text", 0644, creates("w"), "written"},
      {"append text", 0644, refuses("a"), nullptr},
      {"append binary", 0644, refuses("ab"), nullptr},
      {"update", 0644, refuses("r+b"), nullptr},
      {"clear read-only", 0444, setsAttributes(FILE_NORMAL), "outside"},
      {"set read-only and hidden", 0644, setsAttributes(FILE_READONLY | FILE_HIDDEN), "outside"},
      {"times", 0644, [] { return PlatformSetFileTimes("T:\\link.dll", 1000, 1000) != 0; }, nullptr},
      {"delete", 0644, [] { return DosDelete("T:\\link.dll") == NO_ERROR; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)std::remove(Host("link.dll").c_str());
    std::string command =
        "chmod -R u+w '" + Host("OUTSIDE") + "' 2>/dev/null; rm -rf '" + Host("OUTSIDE") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    MakeHostDir("OUTSIDE");
    WriteHost("OUTSIDE/target.dll", "outside");
    ASSERT_EQ(chmod(Host("OUTSIDE/target.dll").c_str(), c.mode), 0);
    ASSERT_EQ(link(Host("OUTSIDE/target.dll").c_str(), Host("link.dll").c_str()), 0);
    ASSERT_EQ(stat(Host("OUTSIDE/target.dll").c_str(), &before_), 0);
    EXPECT_TRUE(c.run());
    ExpectTargetUntouched();
    struct stat st;
    if (c.nameHolds != nullptr && c.nameHolds[0] == '\0') {
      EXPECT_FALSE(HostExists("link.dll"));
    } else if (c.nameHolds != nullptr) {
      EXPECT_EQ(ReadHost("link.dll"), c.nameHolds);
      ASSERT_EQ(stat(Host("link.dll").c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);  // a file of its own
    } else {
      ASSERT_EQ(stat(Host("link.dll").c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, before_.st_ino);
    }
  }
}

// A pipe or a device is neither read nor written, nor removed to make room:
// reading one would block or never end. Nothing here may wait.
TEST_F(LinksTest, OnlyARegularFileIsReadOrWritten) {
  ASSERT_EQ(mkfifo(Host("pipe.dll").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", Host("zero.dll").c_str()), 0);
  MakeHostDir("folder.dll");
  WriteHost("plain.dll", "plain");
  ASSERT_EQ(symlink(Host("plain.dll").c_str(), Host("plainlink.dll").c_str()), 0);
  alarm(20);  // a regression blocks: end the test program instead
  const struct {
    const char* path;
    const char* mode;
    int err;  // 0: opens
  } opens[] = {
      {"T:\\pipe.dll", "rb", EINVAL},   {"T:\\pipe.dll", "wb", EINVAL}, {"T:\\pipe.dll", "ab", ENXIO},
      {"T:\\zero.dll", "rb", EINVAL},   {"T:\\zero.dll", "wb", ELOOP},  {"T:\\folder.dll", "rb", EISDIR},
      {"T:\\folder.dll", "wb", EISDIR}, {"T:\\plainlink.dll", "rb", 0},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    errno = 0;
    FILE* f = PlatformOpenFile(c.path, c.mode);
    if (f != nullptr) (void)std::fclose(f);
    EXPECT_EQ(f != nullptr, c.err == 0);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  EXPECT_EQ(DosCopy("T:\\pipe.dll", "T:\\copy.dll", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosCopy("T:\\zero.dll", "T:\\copy.dll", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosReplaceModule("T:\\plain.dll", "T:\\pipe.dll", nullptr), ERROR_ACCESS_DENIED);
  FILESTATUS3 info = {};
  EXPECT_EQ(DosSetPathInfo("T:\\pipe.dll", FIL_STANDARD, &info, sizeof info, 0), ERROR_ACCESS_DENIED);
  alarm(0);
  struct stat st;
  ASSERT_EQ(lstat(Host("pipe.dll").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadHost("plain.dll"), "plain");
  EXPECT_FALSE(HostExists("copy.dll"));

  EXPECT_EQ(PlatformIsFileToRead("T:\\plain.dll"), 1);
  EXPECT_EQ(PlatformIsFileToRead("T:\\plainlink.dll"), 1);
  EXPECT_EQ(PlatformIsFileToRead("T:\\pipe.dll"), 0);
  EXPECT_EQ(PlatformIsFileToRead("T:\\zero.dll"), 0);
  EXPECT_EQ(PlatformIsFileToRead("T:\\folder.dll"), 0);
  EXPECT_EQ(PlatformIsFileToRead("T:\\absent.dll"), 0);
}

}  // namespace
