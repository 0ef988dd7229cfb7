// Phases 5 and 6 and the clean-up after them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

class InstallTest : public PhaseTest {
 protected:
  // A package exported, checked, backed up and patched: the state in which
  // the driver runs phase 5.
  void SetUp() override {
    PhaseTest::SetUp();
    LoadPackage(StandardPackage());
    InstallOldRevision();
    for (auto phase : {ExportPatches, CheckFileVersions, BackupFiles, PatchFiles})
      ASSERT_EQ(1, Run(phase).result);
    WriteFile("VINTREL\\Mendra.Log", {});
  }

  // Phase 5's listing, with `outcome` for the entries that need work, up to
  // and including `stopAt`.
  std::string Listing(std::string (*outcome)(const std::string& name), const std::string& stopAt = "") const {
    std::string text = "Updating files....\n";
    for (const CatalogueEntry& entry : FileCatalogue) {
      std::string name = entry.Name;
      if (entry.ResourceId == 0) {
        text += "\tUpdating " + name + "....no patch necessary\n";
        continue;
      }
      text += "\tUpdating " + name + "...." + outcome(name);
      if (name == stopAt) break;
    }
    return text;
  }
};

TEST_F(InstallTest, CopiesEachStagedResultOverItsInstalledFile) {
  // The patch's time of the new revision, to the second, odd as it may be.
  const struct timespec newWriteTime[2] = {{1000000001, 0}, {1000000001, 0}};
  for (const ProductFile& file : patched_) {
    ASSERT_EQ(0, utimensat(AT_FDCWD, Host(Staged(file.name)).c_str(), newWriteTime, 0));
  }

  PhaseRun run = Run(InstallFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing([](const std::string&) -> std::string { return "OK\n"; }), run.console);
  ExpectLogged(run.console);
  for (const ProductFile& file : patched_) {
    EXPECT_EQ(file.newData, ReadFile(Installed(file.name))) << file.name;
    EXPECT_TRUE(Exists(Staged(file.name))) << file.name;  // kept for the recovery script
    struct stat installed;
    ASSERT_EQ(0, stat(Host(Installed(file.name)).c_str(), &installed));
    EXPECT_EQ(newWriteTime[1].tv_sec, installed.st_mtime) << file.name;
  }
}

TEST_F(InstallTest, AFileTheCopyRefusesIsReplaced) {
  SetReadOnly(Installed("VNTLCOMN.DLL"), true);  // as a module in use: the copy is refused
  SetReadOnly(Staged("VNTTRAY.EXE"), true);      // the source's attributes are cleared first

  PhaseRun run = Run(InstallFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(Listing([](const std::string& name) -> std::string {
              return name == "VNTLCOMN.DLL" ? "Replaced\n" : "OK\n";
            }),
            run.console);
  EXPECT_EQ(patched_[0].newData, ReadFile(Installed("VNTLCOMN.DLL")));
  EXPECT_EQ(patched_[2].newData, ReadFile(Installed("VNTTRAY.EXE")));
  EXPECT_FALSE(IsReadOnly(Installed("VNTTRAY.EXE")));
}

TEST_F(InstallTest, StopsAtAFileThatCanBeNeitherCopiedNorReplaced) {
  RemoveTree(Installed("VNTBACK"));  // the target's folder is gone

  PhaseRun run = Run(InstallFiles);

  std::string expected =
      Listing([](const std::string& name) -> std::string { return name == "VNTLCOMN.DLL" ? "OK\n" : ""; },
              "VNTBACK\\VBKUI.DLL") +
      "replace error (3) occurred\n"
      "\nFatal Error.  Could not copy or replace file T:\\VINTREL\\VNTBACK\\VBKUI.DLL.\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(expected, run.console);
  ExpectLogged(expected);
  EXPECT_EQ(patched_[0].newData, ReadFile(Installed("VNTLCOMN.DLL")));  // nothing is rolled back
  EXPECT_EQ(patched_[2].oldData, ReadFile(Installed("VNTTRAY.EXE")));   // nor visited after the failure
}

TEST_F(InstallTest, InstallsEveryScriptAndRemovesTheExportedCopies) {
  SetReadOnly(Installed("VNTSTART.cmd"), true);  // the destination's attributes are cleared

  PhaseRun run = Run(InstallScripts);

  std::string expected = "Updating files....\n";
  for (const ProductFile& script : scripts_)
    expected += "\tUpdating file [" + std::string(script.name) + "]....OK\n";
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(expected, run.console);
  ExpectLogged(expected);
  for (const ProductFile& script : scripts_) {
    EXPECT_EQ(script.newData, ReadFile(Installed(script.name))) << script.name;
    EXPECT_FALSE(Exists(Staged(script.name))) << script.name;
  }
}

TEST_F(InstallTest, AScriptWithoutResourceEndsThePhase) {
  Package package = StandardPackage();
  package.erase(10002);
  LoadPackage(package);

  PhaseRun run = Run(InstallScripts);

  std::string expected =
      "Updating files....\n"
      "\tUpdating file [VNTINST.cmd]....OK\n"
      "\tUpdating file [VNTSTART.cmd]....OK\n"
      "Fatal Error.  Could not export file VNTREGIS.cmd to directory T:\\VINTREL\\Mendra15.2.\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(expected, run.console);
  EXPECT_EQ(scripts_[3].oldData, ReadFile(Installed(scripts_[3].name)));
}

TEST_F(InstallTest, AScriptThatCanBeNeitherCopiedNorReplacedEndsThePhase) {
  RemoveTree(Installed("VNTINST.cmd"));
  MakeDir(Installed("VNTINST.cmd"));  // a folder in the script's place

  PhaseRun run = Run(InstallScripts);

  std::string expected =
      "Updating files....\n"
      "\tUpdating file [VNTINST.cmd]....I/O error occurred\n"
      "Error.  Could not find copy or replace file VNTINST.cmd.\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(expected, run.console);
  EXPECT_FALSE(Exists(Staged("VNTINST.cmd")));
}

// A script whose backup copy is missing (the backup phase reported it and
// went on) keeps its old text: replacing it would lose that text for good.
// Only a regular file at the backup's place is a backup copy.
TEST_F(InstallTest, AScriptWithoutBackupCopyIsNotReplaced) {
  enum Kind { Nothing, Folder, Link };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"nothing there", Nothing},
      {"a folder there", Folder},
      {"a link to the installed script there", Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string backup = Backup("VNTSTART.cmd");
    RemoveTree(backup);
    if (c.kind == Folder) MakeDir(backup);
    if (c.kind == Link) {
      ASSERT_EQ(0, symlink(Host(Installed("VNTSTART.cmd")).c_str(), Host(backup).c_str()));
    }
    WriteFile("VINTREL\\Mendra.Log", {});

    PhaseRun run = Run(InstallScripts);

    std::string expected =
        "Updating files....\n"
        "\tUpdating file [VNTINST.cmd]....OK\n"
        "\tUpdating file [VNTSTART.cmd]....I/O error occurred\n"
        "Error.  No backup copy of VNTSTART.cmd in directory T:\\VINTREL\\Mendra15.2; the file was not "
        "replaced.\n";
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(expected, run.console);
    ExpectLogged(expected);
    EXPECT_EQ(scripts_[1].oldData, ReadFile(Installed("VNTSTART.cmd")));
    EXPECT_FALSE(Exists(Staged("VNTSTART.cmd")));
  }
}

TEST_F(InstallTest, CleanUpDeletesPatchFilesThenStagedResultsAndKeepsTheBackups) {
  FileCatalogue[0].ResourceId = 0;  // the clean-up ignores identifiers

  EXPECT_EQ("", RunVoid(DeletePatchFiles));
  for (const char* patch : {"VNTLCOMN.PAT", "VBKUI.PAT", "VNTTRAY.PAT"})
    EXPECT_FALSE(Exists(Staged(patch))) << patch;
  for (const ProductFile& file : patched_) EXPECT_TRUE(Exists(Staged(file.name))) << file.name;

  EXPECT_EQ("", RunVoid(DeletePatchedFiles));
  for (const ProductFile& file : patched_) {
    EXPECT_FALSE(Exists(Staged(file.name))) << file.name;
    EXPECT_EQ(file.oldData, ReadFile(Backup(file.name))) << file.name;
  }
  EXPECT_TRUE(Exists("VINTREL\\Mendra15.2\\PATCHED\\VNTBACK"));
}

}  // namespace
