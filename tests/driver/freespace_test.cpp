// CheckFreeSpace against scripted answers of the file system: this test
// executable links its own DosError, DosQueryFSInfo,
// PlatformQueryPathAllocation and LogPrintf in place of the platform's and
// the driver's, so no real disk has to be full.
#include "driver/freespace.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/log.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

struct FakeFileSystem {
  APIRET rc = NO_ERROR;
  FSALLOCATE allocation{};
  std::vector<std::string> events;  // "DosError(0)", "DosQueryFSInfo(3,1,20)", "Path(\x)", ...
  std::string logged;
};
FakeFileSystem fs;

}  // namespace

APIRET DosError(ULONG error) {
  fs.events.push_back("DosError(" + std::to_string(error) + ")");
  return NO_ERROR;
}

APIRET DosQueryFSInfo(ULONG ulDrive, ULONG ulInfoLevel, PVOID pBuf, ULONG cbBuf) {
  fs.events.push_back("DosQueryFSInfo(" + std::to_string(ulDrive) + "," + std::to_string(ulInfoLevel) + "," +
                      std::to_string(cbBuf) + ")");
  // Filled even on failure, so a caller that reads it after an error shows.
  *static_cast<FSALLOCATE*>(pBuf) = fs.allocation;
  return fs.rc;
}

APIRET PlatformQueryPathAllocation(const char* os2Path, FSALLOCATE* info) {
  fs.events.push_back(std::string("Path(") + os2Path + ")");
  *info = fs.allocation;
  return fs.rc;
}

int LogPrintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fs.logged += text;
  return length;
}

namespace {

class FreeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs = FakeFileSystem(); }

  // Free space of sectorsPerUnit * units * bytesPerSector.
  static void Available(ULONG sectorsPerUnit, ULONG units, USHORT bytesPerSector) {
    fs.allocation.cSectorUnit = sectorsPerUnit;
    fs.allocation.cUnitAvail = units;
    fs.allocation.cbSector = bytesPerSector;
    fs.allocation.cUnit = units;
  }

  static std::vector<std::string> QueryOf(const char* drive) {
    return {"DosError(0)", std::string("DosQueryFSInfo(") + drive + ",1,20)", "DosError(1)"};
  }
};

// A letter and a colon name the drive, in either case. Any other path (a
// relative one, also one that merely begins with a letter, a rooted "\x" or
// a network "\\server\share") is no drive of its own: the file system is
// asked where the path itself lies.
TEST_F(FreeSpaceTest, DriveComesFromTheDriveLetterElseThePathItselfIsAsked) {
  struct Case {
    const char* path;
    const char* drive;  // nullptr: the path is asked
  };
  const Case cases[] = {
      {"c:\\VINTREL", "3"},
      {"C:\\VINTREL", "3"},
      {"a:", "1"},
      {"Z:\\", "26"},
      {"w", nullptr},
      {"winstall\\vintrel", nullptr},
      {"vintrel", nullptr},
      {"\\VINTREL", nullptr},
      {".\\VINTREL", nullptr},
      {"..", nullptr},
      {"\\\\server\\share", nullptr},
      {"1:\\", nullptr},
      {"@", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs = FakeFileSystem();
    Available(8, 10000, 512);
    EXPECT_EQ(1, CheckFreeSpace(c.path, 0));
    std::vector<std::string> expected = {std::string("Path(") + c.path + ")"};
    if (c.drive != nullptr) expected = QueryOf(c.drive);
    EXPECT_EQ(expected, fs.events);
    EXPECT_EQ("", fs.logged);
  }
}

// A path whose file system cannot be asked has no room, without a message:
// the run's own "not enough disk space" follows.
TEST_F(FreeSpaceTest, PathThatCannotBeAskedGivesNoRoomSilently) {
  fs.rc = ERROR_PATH_NOT_FOUND;
  Available(64, 1048576, 512);
  EXPECT_EQ(0, CheckFreeSpace("\\\\server\\share", 0));
  EXPECT_EQ(std::vector<std::string>{"Path(\\\\server\\share)"}, fs.events);
  EXPECT_EQ("", fs.logged);
}

// Beyond the 5 MiB rule, the drive must hold what the package needs.
TEST_F(FreeSpaceTest, RoomOnlyForWhatThePackageNeeds) {
  struct Case {
    const char* path;
    ULONG units;  // of 4 x 512 bytes
    double needed;
    int expected;
  };
  const Case cases[] = {
      {"C:\\VINTREL", 5000, 10240000, 1},  // exactly what is needed
      {"C:\\VINTREL", 5000, 10240001, 0},  // one byte more
      {"C:\\VINTREL", 2561, 1, 1},         // little needed: the 5 MiB rule decides
      {"C:\\VINTREL", 2560, 0, 0},        {"\\VINTREL", 5000, 10240001, 0},  // the same for a rooted path
      {"\\VINTREL", 5000, 10240000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << ": " << c.units << " units, " << c.needed << " needed");
    fs = FakeFileSystem();
    Available(4, c.units, 512);
    EXPECT_EQ(c.expected, CheckFreeSpace(c.path, c.needed));
    EXPECT_EQ("", fs.logged);
  }
}

TEST_F(FreeSpaceTest, EmptyPathIsRefusedWithoutQueryOrMessage) {
  Available(8, 10000, 512);
  EXPECT_EQ(0, CheckFreeSpace("", 0));
  EXPECT_TRUE(fs.events.empty());
  EXPECT_EQ("", fs.logged);
}

TEST_F(FreeSpaceTest, RoomOnlyAboveFiveMegabytes) {
  struct Case {
    ULONG sectorsPerUnit;
    ULONG units;
    USHORT bytesPerSector;
    int expected;
  };
  const Case cases[] = {
      {4, 2560, 512, 0},              // exactly 5242880 bytes
      {4, 2561, 512, 1},              // one allocation unit more
      {1, 10239, 512, 0},             // one sector short
      {0, 0, 0, 0},                   // nothing free
      {64, 1048576, 512, 1},          // 32 GB: the product does not fit 32 bits
      {1, 8388609, 512, 1},           // 4 GB + 512: 32-bit wrap-around would give 512
      {4096, 0xFFFFFFFFu, 65535, 1},  // every factor at its maximum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sectorsPerUnit << " x " << c.units << " x " << c.bytesPerSector);
    fs = FakeFileSystem();
    Available(c.sectorsPerUnit, c.units, c.bytesPerSector);
    EXPECT_EQ(c.expected, CheckFreeSpace("C:\\VINTREL", 0));
    EXPECT_EQ(QueryOf("3"), fs.events);
  }
}

TEST_F(FreeSpaceTest, FailingQueryIsReportedAndGivesNoRoomWithPopUpsBackOn) {
  fs.rc = ERROR_NOT_READY;
  Available(64, 1048576, 512);  // plenty, but not to be trusted after an error
  EXPECT_EQ(0, CheckFreeSpace("e:\\VINTREL", 0));
  EXPECT_EQ("Error.  DosQueryFSInfo() returned error 21 for drive 5\n", fs.logged);
  EXPECT_EQ(QueryOf("5"), fs.events);
}

}  // namespace
