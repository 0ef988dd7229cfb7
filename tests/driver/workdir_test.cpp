// MakeWorkDir and RemoveWorkDir on a temporary drive.
#include "driver/workdir.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/driver/support.h"

namespace {

// The first call makes only the base under an existing parent; the second makes the subdirectory
// inside that base, and both report NO_ERROR.
TEST(WorkDirTest, MakesTheBaseAloneOrTheBaseWithItsSubdirectory) {
  TempDrive drive;
  drive.MakeDir("INST");
  EXPECT_EQ(NO_ERROR, MakeWorkDir("T:\\INST\\Mendra15.2", nullptr));
  EXPECT_EQ(NO_ERROR, MakeWorkDir("T:\\INST\\Mendra15.2", "VNTBACK"));
  EXPECT_TRUE(drive.Exists("INST/Mendra15.2/VNTBACK"));
}

// Both calls fail because their target already exists, and the file inside keeps its content.
TEST(WorkDirTest, ExistingDirectoryIsLeftUntouched) {
  TempDrive drive;
  drive.MakeDir("INST/Mendra15.2/VNTBACK");
  drive.WriteFile("INST/Mendra15.2/VNTBACK/OLD.DLL", "backup of an earlier run");
  EXPECT_NE(NO_ERROR, MakeWorkDir("T:\\INST\\Mendra15.2", "VNTBACK"));
  EXPECT_NE(NO_ERROR, MakeWorkDir("T:\\INST\\Mendra15.2", nullptr));
  EXPECT_EQ("backup of an earlier run", drive.ReadFile("INST/Mendra15.2/VNTBACK/OLD.DLL"));
}

// T:\NOWHERE does not exist; the call fails and does not create it as an intermediate folder.
TEST(WorkDirTest, MissingParentIsNotCreated) {
  TempDrive drive;
  EXPECT_NE(NO_ERROR, MakeWorkDir("T:\\NOWHERE", "VNTBACK"));
  EXPECT_FALSE(drive.Exists("NOWHERE"));
}

// Four refusals: a folder holding a file, a folder holding a subdirectory, a file standing under
// the subdirectory's name, and a name that does not exist; each leaves the disk as it was.
TEST(WorkDirTest, NonEmptyDirectoryIsNotRemoved) {
  TempDrive drive;
  drive.MakeDir("W/PATCHED/VNTBACK");
  drive.WriteFile("W/VNTBACK", "");  // a file where the subdirectory would be
  drive.MakeDir("W/KEEP");
  drive.WriteFile("W/KEEP/A.DLL", "a");
  EXPECT_NE(NO_ERROR, RemoveWorkDir("T:\\W", "KEEP"));
  EXPECT_NE(NO_ERROR, RemoveWorkDir("T:\\W", "PATCHED"));  // holds a subdirectory
  EXPECT_NE(NO_ERROR, RemoveWorkDir("T:\\W", "VNTBACK"));  // a file, not a directory
  EXPECT_NE(NO_ERROR, RemoveWorkDir("T:\\W", "MISSING"));
  EXPECT_EQ("a", drive.ReadFile("W/KEEP/A.DLL"));
  EXPECT_TRUE(drive.Exists("W/PATCHED/VNTBACK"));
  EXPECT_TRUE(drive.Exists("W/VNTBACK"));
}

// With a null name the base itself is removed, which fails while VNTBACK is inside and succeeds
// once it is gone; the parent W remains.
TEST(WorkDirTest, ParentGoesOnceItsOnlySubdirectoryHasBeenRemoved) {
  TempDrive drive;
  drive.MakeDir("W/PATCHED/VNTBACK");
  EXPECT_NE(NO_ERROR, RemoveWorkDir("T:\\W\\PATCHED", nullptr));
  EXPECT_EQ(NO_ERROR, RemoveWorkDir("T:\\W\\PATCHED", "VNTBACK"));
  EXPECT_EQ(NO_ERROR, RemoveWorkDir("T:\\W\\PATCHED", nullptr));
  EXPECT_FALSE(drive.Exists("W/PATCHED"));
  EXPECT_TRUE(drive.Exists("W"));
}

TEST(WorkDirTest, PathThatDoesNotFitIsRefusedWithoutTouchingTheDisk) {
  TempDrive drive;
  drive.MakeDir("B");
  // "T:\B\" + name: 5 characters before the name, 259 at most in all.
  const std::string fits(259 - 5, 'n');
  // tooLong makes "T:\B\" plus 255 characters, 260 in all and one over the limit; fits makes
  // exactly 259.
  const std::string tooLong(260 - 5, 'n');
  const std::string base = "T:\\B";
  EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, MakeWorkDir(base.c_str(), tooLong.c_str()));
  EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, MakeWorkDir((base + "\\" + tooLong).c_str(), nullptr));
  EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, RemoveWorkDir(base.c_str(), tooLong.c_str()));
  // Only that the length check passes is asserted; the call may still fail for another reason on
  // the host.
  EXPECT_NE(ERROR_FILENAME_EXCED_RANGE, MakeWorkDir(base.c_str(), fits.c_str()));
}

}  // namespace
