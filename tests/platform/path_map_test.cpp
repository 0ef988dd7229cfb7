// The drive mapping in both directions.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "temp_drive.h"

namespace {

class PathMapTest : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    MakeHostDir("Data");
    WriteHost("Data/ReadMe.TXT", "x");
    // The names ab and AB differ only in case, so a lookup of Data\Ab in any case finds two
    // candidates; the three ab cases below depend on both files existing.
    WriteHost("Data/ab", "lower");
    WriteHost("Data/AB", "upper");
  }
};

// One expectation for Os2PathToHost; hostBelowRoot is nullptr for the cases that must fail, and
// their output is not compared.
struct ToHostCase {
  const char* os2Path;
  APIRET rc;
  const char* hostBelowRoot;  // expected host path below the drive root
};

TEST_F(PathMapTest, MapsDrivePathsToHostFolder) {
  const ToHostCase cases[] = {
      {"T:\\", NO_ERROR, "/"},
      {"T:", NO_ERROR, ""},
      {"T:\\Data\\ReadMe.TXT", NO_ERROR, "/Data/ReadMe.TXT"},
      {"t:/data/readme.txt", NO_ERROR, "/Data/ReadMe.TXT"},      // any case finds the file
      {"T:\\\\DATA//README.txt", NO_ERROR, "/Data/ReadMe.TXT"},  // doubled separators
      {"T:\\DATA\\New.File", NO_ERROR, "/Data/New.File"},        // a new name keeps its case
      {"T:\\Missing\\Deeper\\x", NO_ERROR, "/Missing/Deeper/x"},
      {"T:\\Data\\ab", NO_ERROR, "/Data/ab"},  // the exact name wins over a second match
      {"T:\\Data\\AB", NO_ERROR, "/Data/AB"},
      {"T:\\Data\\Ab", NO_ERROR, "/Data/Ab"},  // two candidates, no exact one: kept as given
      {"T:\\Data\\", NO_ERROR, "/Data/"},
      {"T:\\Data\\..\\data\\.\\readme.txt", NO_ERROR, "/Data/ReadMe.TXT"},
      {"T:\\..\\..\\etc", NO_ERROR, "/etc"},  // never above the drive's folder
      {"T:\\a*b", ERROR_INVALID_NAME, nullptr},
      {"T:\\a:b", ERROR_INVALID_NAME, nullptr},
      {"T:\\a|b", ERROR_INVALID_NAME, nullptr},
      {"", ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const ToHostCase& c : cases) {
    SCOPED_TRACE(c.os2Path);
    char host[4096] = "unchanged";
    // ASSERT rather than EXPECT: a wrong status ends the test before host, possibly never written,
    // is compared.
    ASSERT_EQ(Os2PathToHost(c.os2Path, host, sizeof host), c.rc);
    if (c.hostBelowRoot != nullptr) {
      std::string expected = root_ + c.hostBelowRoot;
      EXPECT_EQ(std::string(host), expected);
    }
  }
}

TEST_F(PathMapTest, DrivesAndPlainPaths) {
  struct Case {
    const char* os2Path;
    APIRET rc;
    const char* host;
  };
  // Clears Q and Z mappings left in the environment, so that Z: falls back to the host root and Q:
  // is unmapped.
  unsetenv("OS2_DRIVE_Q");
  unsetenv("OS2_DRIVE_Z");
  const Case cases[] = {
      {"Z:\\tmp", NO_ERROR, "/tmp"},  // Z: is the host root unless mapped
      {"z:/", NO_ERROR, "/"},
      {"Q:\\file", ERROR_INVALID_DRIVE, nullptr},
      {"dir\\sub\\file.txt", NO_ERROR, "dir/sub/file.txt"},  // relative to the current folder
      {"\\tmp", NO_ERROR, "/tmp"},
      {"\\tmp\\..\\..", NO_ERROR, "/"},
      {"..\\x", NO_ERROR, "../x"},
      {".", NO_ERROR, "."},
      {"1:\\x", ERROR_INVALID_NAME, nullptr},  // not a drive letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os2Path);
    // Paths without a drive stay relative: the expected host strings carry no root_ and no
    // current-folder prefix.
    char host[4096] = "";
    ASSERT_EQ(Os2PathToHost(c.os2Path, host, sizeof host), c.rc);
    if (c.host != nullptr) {
      EXPECT_STREQ(host, c.host);
    }
  }
}

TEST_F(PathMapTest, MappedDriveZAndEmptyMapping) {
  setenv("OS2_DRIVE_Z", root_.c_str(), 1);
  // An empty mapping counts as no mapping: Q: is refused with ERROR_INVALID_DRIVE.
  setenv("OS2_DRIVE_Q", "", 1);
  char host[4096];
  EXPECT_EQ(Os2PathToHost("Z:\\Data", host, sizeof host), NO_ERROR);
  EXPECT_EQ(std::string(host), root_ + "/Data");
  EXPECT_EQ(Os2PathToHost("Q:\\Data", host, sizeof host), ERROR_INVALID_DRIVE);
  unsetenv("OS2_DRIVE_Z");
  unsetenv("OS2_DRIVE_Q");
}

TEST_F(PathMapTest, RefusesPathsOverTheLimitAndSmallBuffers) {
  // Worked number: "T:\" is 3 characters, and CCH_MAXPATH - 4 letters more give CCH_MAXPATH - 1,
  // the longest path accepted. One letter more makes CCH_MAXPATH and is refused.
  std::string longest = "T:\\" + std::string(CCH_MAXPATH - 1 - 3, 'a');
  ASSERT_EQ(longest.size(), CCH_MAXPATH - 1);
  char host[4096];
  EXPECT_EQ(Os2PathToHost(longest.c_str(), host, sizeof host), NO_ERROR);
  EXPECT_EQ(Os2PathToHost((longest + "a").c_str(), host, sizeof host), ERROR_FILENAME_EXCED_RANGE);

  // The test expects the mapped form of T:\Data not to fit in these 8 bytes, and the failing call
  // to leave them as they were.
  char small[8] = "1234567";
  EXPECT_EQ(Os2PathToHost("T:\\Data", small, sizeof small), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_STREQ(small, "1234567");  // nothing written on failure
}

TEST_F(PathMapTest, MapsHostPathsBackToDriveForm) {
  unsetenv("OS2_DRIVE_Z");
  // U maps to root_/Data, a folder inside T's folder, so paths below it match both U and T.
  setenv("OS2_DRIVE_U", (root_ + "/Data/").c_str(), 1);  // trailing slash is ignored
  struct Case {
    std::string host;
    const char* os2;
  };
  const Case cases[] = {
      {root_ + "/Data/ReadMe.TXT", "U:\\ReadMe.TXT"},  // the longest mapped folder wins
      {root_ + "/Data", "U:\\"},
      {root_ + "/Other/x.dll", "T:\\Other\\x.dll"},
      {root_ + "//Other/./x.dll", "T:\\Other\\x.dll"},
      {root_ + "/Database", "T:\\Database"},  // a folder prefix must end at a separator
      {"/usr/lib/x", "Z:\\usr\\lib\\x"},
      {"/", "Z:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The buffer is CCH_MAXPATH long, the limit the OS/2 form must keep.
    char os2[CCH_MAXPATH] = "";
    ASSERT_EQ(HostPathToOs2(c.host.c_str(), os2, sizeof os2), NO_ERROR);
    EXPECT_STREQ(os2, c.os2);
  }
  unsetenv("OS2_DRIVE_U");
}

TEST_F(PathMapTest, DriveBehindASymbolicLinkMatchesResolvedPaths) {
  // Link points at Data, so a host path through the real folder and one through the link must both
  // map to L:.
  ASSERT_EQ(symlink((root_ + "/Data").c_str(), (root_ + "/Link").c_str()), 0);
  setenv("OS2_DRIVE_L", (root_ + "/Link").c_str(), 1);
  char os2[CCH_MAXPATH];
  ASSERT_EQ(HostPathToOs2((root_ + "/Data/ReadMe.TXT").c_str(), os2, sizeof os2), NO_ERROR);
  EXPECT_STREQ(os2, "L:\\ReadMe.TXT");
  ASSERT_EQ(HostPathToOs2((root_ + "/Link/ReadMe.TXT").c_str(), os2, sizeof os2), NO_ERROR);
  EXPECT_STREQ(os2, "L:\\ReadMe.TXT");
  unsetenv("OS2_DRIVE_L");
}

TEST_F(PathMapTest, HostPathToOs2Limits) {
  char os2[CCH_MAXPATH];
  char small[6];
  // Six bytes cannot hold "T:\Data\ReadMe.TXT" (18 characters), so the error is
  // ERROR_BUFFER_OVERFLOW. The too-long case below expects a different code.
  EXPECT_EQ(HostPathToOs2(Host("Data/ReadMe.TXT").c_str(), small, sizeof small), ERROR_BUFFER_OVERFLOW);
  // Below the drive root this is a single 300-character name, so its drive form runs to 303
  // characters. The test expects that to exceed the path limit.
  std::string deep = Host(std::string(300, 'd'));
  EXPECT_EQ(HostPathToOs2(deep.c_str(), os2, sizeof os2), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(PathMapTest, UnmappedHostPathFallsBackToPlainFormThatMapsBack) {
  // With Z mapped to root_, /usr/lib lies under no drive. It comes back as a drive-less path
  // starting with a backslash, which Os2PathToHost reads from the host root, as with \tmp above.
  setenv("OS2_DRIVE_Z", root_.c_str(), 1);
  char os2[CCH_MAXPATH];
  ASSERT_EQ(HostPathToOs2("/usr/lib", os2, sizeof os2), NO_ERROR);
  EXPECT_STREQ(os2, "\\usr\\lib");
  char host[4096];
  ASSERT_EQ(Os2PathToHost(os2, host, sizeof host), NO_ERROR);
  EXPECT_STREQ(host, "/usr/lib");
  unsetenv("OS2_DRIVE_Z");
}

}  // namespace
