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

// The scripts are exported and proved before phase 5; they are installed
// from there and stay for the recovery script until the driver's clean-up.
TEST_F(InstallTest, InstallsEveryExportedScriptAndKeepsTheCopiesForTheRecoveryScript) {
  SetReadOnly(Installed("VNTSTART.cmd"), true);  // the destination's attributes are cleared

  PhaseRun exported = Run(ExportScripts);
  EXPECT_EQ(1, exported.result);
  EXPECT_EQ("", exported.console);  // nothing to tell while all goes well
  for (const ProductFile& script : scripts_) {
    EXPECT_EQ(script.newData, ReadFile(Staged(script.name))) << script.name;
    EXPECT_EQ(script.oldData, ReadFile(Installed(script.name))) << script.name;
  }

  PhaseRun run = Run(InstallScripts);

  std::string expected = "Updating files....\n";
  for (const ProductFile& script : scripts_)
    expected += "\tUpdating file [" + std::string(script.name) + "]....OK\n";
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(expected, run.console);
  ExpectLogged(expected);
  for (const ProductFile& script : scripts_) {
    EXPECT_EQ(script.newData, ReadFile(Installed(script.name))) << script.name;
    EXPECT_TRUE(Exists(Staged(script.name))) << script.name;
  }

  EXPECT_EQ("", RunVoid(DeleteExportedScripts));
  for (const ProductFile& script : scripts_) EXPECT_FALSE(Exists(Staged(script.name))) << script.name;
}

// A script resource that is missing, empty or no command script stops the
// update before phase 5, while every installed file is still old.
TEST_F(InstallTest, ABadScriptResourceStopsTheExportBeforeAnythingIsInstalled) {
  const std::string work = "T:\\VINTREL\\Mendra15.2";
  struct Case {
    const char* what;
    bool missing;
    const char* content;
    std::string message;
  };
  const Case cases[] = {
      {"missing", true, "", "Fatal Error.  Could not export file VNTREGIS.cmd to directory " + work + ".\n"},
      {"empty", false, "",
       "Fatal Error.  File VNTREGIS.cmd exported to directory " + work + " is not a command script.\n"},
      {"damaged", false,
       "\x7f"
       "ELF not a script",
       "Fatal Error.  File VNTREGIS.cmd exported to directory " + work + " is not a command script.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Package package = StandardPackage();
    if (c.missing) {
      package.erase(10002);
    } else {
      package[10002] = ToBytes(c.content);
    }
    LoadPackage(package);

    PhaseRun run = Run(ExportScripts);

    EXPECT_EQ(0, run.result);
    EXPECT_EQ(c.message, run.console);
    for (const ProductFile& script : scripts_) EXPECT_EQ(script.oldData, ReadFile(Installed(script.name)));
    for (const ProductFile& file : patched_) EXPECT_EQ(file.oldData, ReadFile(Installed(file.name)));
  }
}

TEST_F(InstallTest, AScriptThatCanBeNeitherCopiedNorReplacedEndsThePhase) {
  ASSERT_EQ(1, Run(ExportScripts).result);
  RemoveTree(Installed("VNTINST.cmd"));
  MakeDir(Installed("VNTINST.cmd"));  // a folder in the script's place

  PhaseRun run = Run(InstallScripts);

  std::string expected =
      "Updating files....\n"
      "\tUpdating file [VNTINST.cmd]....I/O error occurred\n"
      "Error.  Could not find copy or replace file VNTINST.cmd.\n";
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(expected, run.console);
  EXPECT_TRUE(Exists(Staged("VNTINST.cmd")));  // the recovery script copies it
}

// A script whose backup copy is missing (the backup phase reported it and
// went on), or holds other bytes, keeps its old text: replacing it would
// lose that text for good. The export refuses it, before anything is
// installed. Only a regular file at the backup's place is a backup copy.
TEST_F(InstallTest, AScriptWithoutBackupCopyStopsTheExport) {
  enum Kind { Nothing, Folder, Link, Other };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"nothing there", Nothing},
      {"a folder there", Folder},
      {"a link to the installed script there", Link},
      {"a copy of another text there", Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string backup = Backup("VNTSTART.cmd");
    RemoveTree(backup);
    if (c.kind == Folder) MakeDir(backup);
    if (c.kind == Link) {
      ASSERT_EQ(0, symlink(Host(Installed("VNTSTART.cmd")).c_str(), Host(backup).c_str()));
    }
    if (c.kind == Other) WriteFile(backup, ToBytes("/* an earlier text */"));
    WriteFile("VINTREL\\Mendra.Log", {});

    PhaseRun run = Run(ExportScripts);

    std::string expected =
        "Fatal Error.  No backup copy of VNTSTART.cmd in directory T:\\VINTREL\\Mendra15.2; no file was "
        "updated.\n";
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(expected, run.console);
    ExpectLogged(expected);
    EXPECT_EQ(scripts_[1].oldData, ReadFile(Installed("VNTSTART.cmd")));
  }
}

TEST_F(InstallTest, CleanUpDeletesPatchFilesThenTheStagedResultsOfThisRunAndKeepsTheBackups) {
  FileCatalogue[0].ResourceId = 0;  // VNTLCOMN.DLL: not installed by this run

  EXPECT_EQ("", RunVoid(DeletePatchFiles));
  for (const char* patch : {"VNTLCOMN.PAT", "VBKUI.PAT", "VNTTRAY.PAT"})
    EXPECT_FALSE(Exists(Staged(patch))) << patch;
  for (const ProductFile& file : patched_) EXPECT_TRUE(Exists(Staged(file.name))) << file.name;

  // A staged result of an entry this run did not install may be what an
  // earlier run left for its recovery script.
  EXPECT_EQ("", RunVoid(DeletePatchedFiles));
  EXPECT_EQ(patched_[0].newData, ReadFile(Staged(patched_[0].name)));
  for (size_t i = 1; i < patched_.size(); ++i) EXPECT_FALSE(Exists(Staged(patched_[i].name)));
  for (const ProductFile& file : patched_) EXPECT_EQ(file.oldData, ReadFile(Backup(file.name))) << file.name;
  EXPECT_TRUE(Exists("VINTREL\\Mendra15.2\\PATCHED\\VNTBACK"));
}

}  // namespace
