// Pinned folders: opened once, checked for their owner, and reached through
// the open folder from then on, whatever their names turn into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

class PinnedTest : public TempDrive {
 protected:
  void TearDown() override {
    PlatformUnpinFolders();
    TempDrive::TearDown();
  }
  mode_t ModeOf(const std::string& relative) const {
    struct stat st;
    return lstat(Host(relative).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(PinnedTest, WhatIsPinnedAndWhatIsRefused) {
  MakeHostDir("OWN");
  MakeHostDir("OPEN");
  ASSERT_EQ(chmod(Host("OPEN").c_str(), 0777), 0);
  MakeHostDir("OPENINST");
  ASSERT_EQ(chmod(Host("OPENINST").c_str(), 0777), 0);
  MakeHostDir("ELSEWHERE");
  ASSERT_EQ(symlink(Host("ELSEWHERE").c_str(), Host("LINK").c_str()), 0);
  WriteHost("FILE", "a file");
  MakeHostDir("THEIRS");
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Host("THEIRS").c_str(), 4321, 4321), 0);
  }
  const struct {
    const char* path;
    int workFolder;
    PinResult expected;
  } cases[] = {
      {"T:\\OWN", 1, PIN_OK},
      {"T:\\own\\", 1, PIN_OK},  // found in any case, with a trailing separator
      {"T:\\OPEN", 1, PIN_OK},   // ours: closed to others' writing
      {"T:\\OPENINST", 0, PIN_OK},
      {"T:\\LINK", 1, PIN_LINK},
      {"T:\\LINK", 0, PIN_LINK},
      {"T:\\MISSING", 1, PIN_ABSENT},
      {"T:\\FILE", 1, PIN_ABSENT},
      {"T:\\THEIRS", 1, root ? PIN_FOREIGN : PIN_OK},
      {"T:\\THEIRS", 0, root ? PIN_FOREIGN : PIN_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.workFolder ? " as a work folder" : ""));
    EXPECT_EQ(PlatformPinFolder(c.path, c.workFolder), c.expected);
  }
  EXPECT_EQ(ModeOf("OPEN"), 0755u);
  EXPECT_EQ(ModeOf("OPENINST"), 0777u);  // the installation's permissions are its own
  EXPECT_EQ(ModeOf("ELSEWHERE"), 0755u);
}

// INST and its work folder WORK are pinned; then WORK's name is given to a
// link to OUTSIDE, and the real folder goes by another name. Every call on
// T:\INST\WORK\... still reaches the real folder; OUTSIDE stays as it was.
TEST_F(PinnedTest, ANameSwappedForALinkChangesNothing) {
  MakeHostDir("INST");
  MakeHostDir("INST/WORK");
  MakeHostDir("INST/WORK/SUB");
  MakeHostDir("OUTSIDE");
  MakeHostDir("OUTSIDE/SUB");
  for (const char* name :
       {"INST/WORK/KEEP.DLL", "OUTSIDE/KEEP.DLL", "OUTSIDE/NEW.PAT", "OUTSIDE/SUB/A.DLL"}) {
    WriteHost(name, std::string("was ") + name);
  }
  WriteHost("INST/SOURCE.DLL", "source");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  ASSERT_EQ(PlatformPinFolder("T:\\INST\\WORK", 1), PIN_OK);
  ASSERT_EQ(rename(Host("INST/WORK").c_str(), Host("INST/REAL").c_str()), 0);
  ASSERT_EQ(symlink(Host("OUTSIDE").c_str(), Host("INST/WORK").c_str()), 0);

  FILE* f = PlatformOpenFile("T:\\INST\\WORK\\NEW.PAT", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("patch", f);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(DosCopy("T:\\INST\\SOURCE.DLL", "T:\\INST\\WORK\\COPY.DLL", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(DosCopy("T:\\INST\\SOURCE.DLL", "T:\\INST\\WORK\\SUB\\A.DLL", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(PlatformPathExists("T:\\INST\\WORK\\KEEP.DLL"), 1);
  EXPECT_EQ(DosDelete("T:\\INST\\WORK\\KEEP.DLL"), NO_ERROR);
  EXPECT_EQ(DosCreateDir("T:\\INST\\WORK\\MADE", nullptr), NO_ERROR);

  EXPECT_EQ(ReadHost("INST/REAL/NEW.PAT"), "patch");
  EXPECT_EQ(ReadHost("INST/REAL/COPY.DLL"), "source");
  EXPECT_EQ(ReadHost("INST/REAL/SUB/A.DLL"), "source");
  EXPECT_FALSE(HostExists("INST/REAL/KEEP.DLL"));
  EXPECT_TRUE(HostExists("INST/REAL/MADE"));
  EXPECT_EQ(ReadHost("OUTSIDE/KEEP.DLL"), "was OUTSIDE/KEEP.DLL");
  EXPECT_EQ(ReadHost("OUTSIDE/NEW.PAT"), "was OUTSIDE/NEW.PAT");
  EXPECT_EQ(ReadHost("OUTSIDE/SUB/A.DLL"), "was OUTSIDE/SUB/A.DLL");
  EXPECT_FALSE(HostExists("OUTSIDE/COPY.DLL"));
  EXPECT_FALSE(HostExists("OUTSIDE/MADE"));

  // The name no longer names the pinned folder: it is not removed.
  MakeHostDir("INST/EMPTY");
  ASSERT_EQ(PlatformPinFolder("T:\\INST\\EMPTY", 1), PIN_OK);
  ASSERT_EQ(rename(Host("INST/EMPTY").c_str(), Host("INST/EMPTY.REAL").c_str()), 0);
  MakeHostDir("INST/EMPTY");
  EXPECT_EQ(DosDeleteDir("T:\\INST\\EMPTY"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HostExists("INST/EMPTY"));
}

// A folder below a pinned one is entered without following a link, even one
// planted after the pin.
TEST_F(PinnedTest, AFolderBelowAPinIsNeverReachedThroughALink) {
  MakeHostDir("INST");
  MakeHostDir("OUTSIDE");
  WriteHost("OUTSIDE/A.DLL", "outside");
  WriteHost("INST/SOURCE.DLL", "source");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  ASSERT_EQ(symlink(Host("OUTSIDE").c_str(), Host("INST/VNTBACK").c_str()), 0);
  errno = 0;
  EXPECT_EQ(PlatformOpenFile("T:\\INST\\VNTBACK\\A.DLL", "wb"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(DosCopy("T:\\INST\\SOURCE.DLL", "T:\\INST\\VNTBACK\\A.DLL", DCPY_EXISTING), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete("T:\\INST\\VNTBACK\\A.DLL"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadHost("OUTSIDE/A.DLL"), "outside");
}

// A folder's names are read once and kept while the folder is unchanged: a
// name made by someone else since, in another case or as a temporary of a
// copy cut off, is found on the next call all the same.
TEST_F(PinnedTest, ANameMadeSinceTheFolderWasReadIsFound) {
  MakeHostDir("INST");
  MakeHostDir("INST/SUB");
  WriteHost("INST/SUB/OTHER.DLL", "other");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  // The folders' stamps must lie well in the past for their names to be kept.
  usleep(50 * 1000);
  const struct {
    const char* made;    // the host name made between the two calls
    const char* asked;   // the OS/2 name looked up
    const char* mapped;  // its host path the second time
  } cases[] = {
      {"new.dll", "T:\\INST\\NEW.DLL", "INST/new.dll"},
      {"SUB/lower.dll", "T:\\INST\\SUB\\LOWER.DLL", "INST/SUB/lower.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    char host[4096];
    ASSERT_EQ(Os2PathToHost(c.asked, host, sizeof host), NO_ERROR);  // not there: read and kept
    ASSERT_EQ(Os2PathToHost(c.asked, host, sizeof host), NO_ERROR);
    WriteHost(std::string("INST/") + c.made, "made");
    ASSERT_EQ(Os2PathToHost(c.asked, host, sizeof host), NO_ERROR);
    EXPECT_EQ(std::string(host), Host(c.mapped));
    usleep(50 * 1000);
  }
  EXPECT_EQ(PlatformRemoveCopyLeftovers("T:\\INST", "T:\\INST\\SUB\\OTHER.DLL"), 0);
  WriteHost("INST/SUB/.OTHER.DLL.aB3xY9", "cut off");
  EXPECT_EQ(PlatformRemoveCopyLeftovers("T:\\INST", "T:\\INST\\SUB\\OTHER.DLL"), 1);
  EXPECT_FALSE(HostExists("INST/SUB/.OTHER.DLL.aB3xY9"));
}

// The names of a work folder are read once and then kept in step with the
// run's own changes: each change shows in the next look-up of a name in
// another case, without the folder being read again.
TEST_F(PinnedTest, AWorkFoldersNamesFollowTheRunsOwnChanges) {
  MakeHostDir("INST");
  MakeHostDir("INST/WORK");
  WriteHost("INST/SOURCE.DLL", "source");
  WriteHost("INST/WORK/GONE.DLL", "to be deleted");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  ASSERT_EQ(PlatformPinFolder("T:\\INST\\WORK", 1), PIN_OK);
  auto mapped = [](const char* os2Path) {
    char host[4096];
    EXPECT_EQ(Os2PathToHost(os2Path, host, sizeof host), NO_ERROR);
    return std::string(host);
  };
  const struct {
    const char* what;
    std::function<bool()> change;
    const char* asked;
    const char* expected;  // host path below the drive
  } cases[] = {
      {"a copy made",
       [] { return DosCopy("T:\\INST\\SOURCE.DLL", "T:\\INST\\WORK\\COPY.DLL", 0) == NO_ERROR; },
       "T:\\INST\\WORK\\copy.dll", "INST/WORK/COPY.DLL"},
      {"a file deleted", [] { return DosDelete("T:\\INST\\WORK\\GONE.DLL") == NO_ERROR; },
       "T:\\INST\\WORK\\gone.dll", "INST/WORK/gone.dll"},
      {"a folder made", [] { return DosCreateDir("T:\\INST\\WORK\\SUB", nullptr) == NO_ERROR; },
       "T:\\INST\\WORK\\sub", "INST/WORK/SUB"},
      {"a folder removed", [] { return DosDeleteDir("T:\\INST\\WORK\\SUB") == NO_ERROR; },
       "T:\\INST\\WORK\\sub", "INST/WORK/sub"},
      {"a stream's file made",
       [] {
         FILE* f = PlatformOpenFile("T:\\INST\\WORK\\NEW.PAT", "wb");
         return f != nullptr && std::fclose(f) == 0;
       },
       "T:\\INST\\WORK\\new.pat", "INST/WORK/NEW.PAT"},
      {"a copy's temporary removed",
       [this] {
         WriteHost("INST/WORK/.COPY.DLL.aB3xY9", "cut off");
         return PlatformRemoveCopyLeftovers("T:\\INST", "T:\\INST\\WORK\\COPY.DLL") == 1;
       },
       "T:\\INST\\WORK\\.copy.dll.ab3xy9", "INST/WORK/.copy.dll.ab3xy9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mapped(c.asked);  // the names read (or kept) before the change
    ASSERT_TRUE(c.change());
    EXPECT_EQ(mapped(c.asked), Host(c.expected));
  }
}

// Someone else's change since the names were read shows in the folder's
// stamps, also when the run changes the folder itself after it.
TEST_F(PinnedTest, ANameMadeBySomeoneElseInAWorkFolderIsFound) {
  MakeHostDir("INST");
  MakeHostDir("INST/WORK");
  WriteHost("INST/SOURCE.DLL", "source");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  ASSERT_EQ(PlatformPinFolder("T:\\INST\\WORK", 1), PIN_OK);
  const struct {
    const char* made;
    bool ownChangeAfter;
  } cases[] = {{"lower.dll", false}, {"other.dll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    std::string asked = std::string("T:\\INST\\WORK\\") + c.made;
    for (char& ch : asked) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    char host[4096];
    ASSERT_EQ(Os2PathToHost(asked.c_str(), host, sizeof host), NO_ERROR);  // read and kept
    usleep(20 * 1000);  // a later stamp than the run's own last change
    WriteHost(std::string("INST/WORK/") + c.made, "theirs");
    if (c.ownChangeAfter) {
      ASSERT_EQ(DosCopy("T:\\INST\\SOURCE.DLL", "T:\\INST\\WORK\\MINE.DLL", DCPY_EXISTING), NO_ERROR);
    }
    ASSERT_EQ(Os2PathToHost(asked.c_str(), host, sizeof host), NO_ERROR);
    EXPECT_EQ(std::string(host), Host(std::string("INST/WORK/") + c.made));
  }
}

// A change told to the kept names after someone else changed the folder
// lets them go rather than take the folder's new stamps as the run's alone.
TEST_F(PinnedTest, AnOwnChangeAfterSomeoneElsesLetsTheKeptNamesGo) {
  MakeHostDir("WORK");
  ASSERT_EQ(PlatformPinFolder("T:\\WORK", 1), PIN_OK);
  const PinnedFolder* pin = FindPinnedFolder(Host("WORK"));
  ASSERT_NE(pin, nullptr);
  char host[4096];
  ASSERT_EQ(Os2PathToHost("T:\\WORK\\OTHER.DLL", host, sizeof host), NO_ERROR);  // read and kept
  usleep(20 * 1000);
  WriteHost("WORK/other.dll", "theirs");
  OwnFolderChange change(pin->fd);
  int fd = openat(pin->fd, "MINE.DLL", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  change.Done(nullptr, "MINE.DLL");
  ASSERT_EQ(Os2PathToHost("T:\\WORK\\OTHER.DLL", host, sizeof host), NO_ERROR);
  EXPECT_EQ(std::string(host), Host("WORK/other.dll"));
  ASSERT_EQ(Os2PathToHost("T:\\WORK\\mine.dll", host, sizeof host), NO_ERROR);
  EXPECT_EQ(std::string(host), Host("WORK/MINE.DLL"));
}

// The folders on the way to a path are looked up once before the pins, but
// a pin looks its folder up afresh: one renamed to another case in between
// is pinned under its new name.
TEST_F(PinnedTest, APinLooksItsFolderUpAfresh) {
  MakeHostDir("INST");
  MakeHostDir("INST/SUB");
  WriteHost("INST/SUB/A.DLL", "a");
  EXPECT_EQ(PlatformPathExists("T:\\INST\\SUB\\A.DLL"), 1);
  ASSERT_EQ(rename(Host("INST").c_str(), Host("inst").c_str()), 0);
  ASSERT_EQ(PlatformPinFolder("T:\\INST\\SUB", 0), PIN_OK);
  char host[4096];
  ASSERT_EQ(Os2PathToHost("T:\\INST\\SUB\\A.DLL", host, sizeof host), NO_ERROR);
  EXPECT_EQ(std::string(host), Host("inst/SUB/A.DLL"));
}

// The packer's workers map paths on several threads at once, while the list
// of folders found on the way fills and is forgotten.
TEST_F(PinnedTest, PathsAreMappedOnSeveralThreadsAtOnce) {
  constexpr int kFolders = 24, kThreads = 6, kRounds = 300;
  for (int i = 0; i < kFolders; ++i) {
    MakeHostDir("D" + std::to_string(i));
    WriteHost("D" + std::to_string(i) + "/F", "f");
  }
  std::atomic<int> missed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string path = "T:\\D" + std::to_string((round * kThreads + t) % kFolders) + "\\F";
        if (PlatformPathExists(path.c_str()) != 1) ++missed;
      }
    });
  }
  std::thread forgetter([&] {
    while (!done) ForgetFoldersOnTheWay();
  });
  for (std::thread& worker : workers) worker.join();
  done = true;
  forgetter.join();
  EXPECT_EQ(missed, 0);
}

// A folder whose names take many reads of the kernel's records: a name in
// another case is found wherever it stands among them.
TEST_F(PinnedTest, ANameInAnotherCaseIsFoundInALargeFolder) {
  MakeHostDir("INST");
  const std::string filler(48, 'f');
  for (int i = 0; i < 1500; ++i) WriteHost("INST/" + filler + std::to_string(i), "");
  for (int i = 0; i < 20; ++i) WriteHost("INST/lower" + std::to_string(i) + ".dll", "x");
  ASSERT_EQ(PlatformPinFolder("T:\\INST", 0), PIN_OK);
  for (int i = 0; i < 20; ++i) {
    std::string asked = "T:\\INST\\LOWER" + std::to_string(i) + ".DLL";
    char host[4096];
    ASSERT_EQ(Os2PathToHost(asked.c_str(), host, sizeof host), NO_ERROR);
    EXPECT_EQ(std::string(host), Host("INST/lower" + std::to_string(i) + ".dll"));
  }
}

}  // namespace
