// Phase 3: the backup into the work directory.
#include <gtest/gtest.h>

#include <string>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

class BackupFilesTest : public PhaseTest {
 protected:
  // Every catalogue file and script in order, with the outcome of its copy.
  std::string Listing(std::string (*outcome)(const std::string& name)) const {
    std::string text = "Backing up current files....\n";
    for (const CatalogueEntry& entry : FileCatalogue)
      text += "\tBacking up " + std::string(entry.Name) + "...." + outcome(entry.Name);
    for (const CatalogueEntry& entry : ScriptCatalogue)
      text += "\tBacking up " + std::string(entry.Name) + "...." + outcome(entry.Name);
    return text;
  }
};

TEST_F(BackupFilesTest, CopiesWhatIsInstalledWhateverItsIdentifierAndScriptsLast) {
  InstallOldRevision();
  FileCatalogue[1].ResourceId = 0;  // VNTLBASE.DLL, dropped by the export

  PhaseRun run = Run(BackupFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(
      Listing([](const std::string& name) -> std::string {
        for (const char* installed :
             {"VNTLCOMN.DLL", "VNTLBASE.DLL", "VNTBACK\\VBKUI.DLL", "VNTBACK\\VBKUI.HLP", "VNTTRAY.EXE"}) {
          if (name == installed) return "OK\n";
        }
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".cmd") == 0 ? "OK\n" : "not found\n";
      }),
      run.console);
  ExpectLogged(run.console);
  for (const ProductFile& file : patched_) EXPECT_EQ(file.oldData, ReadFile(Backup(file.name))) << file.name;
  EXPECT_EQ(ReadFile(Installed("VNTLBASE.DLL")), ReadFile(Backup("VNTLBASE.DLL")));
  for (const ProductFile& script : scripts_) EXPECT_EQ(script.oldData, ReadFile(Backup(script.name)));
  EXPECT_FALSE(Exists(Backup("VNTLRES.DLL")));
}

// A copy left by an earlier run may be the only copy of an old revision: a
// fresh copy replaces it (read-only or not) only when the bytes agree.
TEST_F(BackupFilesTest, KeepsAnEarlierCopyThatDiffersFromTheInstalledFile) {
  InstallOldRevision();
  WriteFile(Backup("VNTLCOMN.DLL"), patched_[0].oldData);
  SetReadOnly(Backup("VNTLCOMN.DLL"), true);
  WriteFile(Backup("VNTLBASE.DLL"), ToBytes("earlier revision"));
  WriteFile(Backup("VNTLRES.DLL"), ToBytes("earlier run, not installed now"));
  WriteFile(Backup(scripts_[0].name), ToBytes("/* earlier script */"));

  PhaseRun run = Run(BackupFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTLCOMN.DLL....OK\n"));
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTLBASE.DLL....earlier copy kept\n"));
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTLRES.DLL....not found\n"));
  EXPECT_NE(std::string::npos,
            run.console.find("\tBacking up " + std::string(scripts_[0].name) + "....earlier copy kept\n"));
  EXPECT_EQ(patched_[0].oldData, ReadFile(Backup("VNTLCOMN.DLL")));
  EXPECT_FALSE(IsReadOnly(Backup("VNTLCOMN.DLL")));
  EXPECT_EQ(ToBytes("earlier revision"), ReadFile(Backup("VNTLBASE.DLL")));
  EXPECT_EQ(ToBytes("earlier run, not installed now"), ReadFile(Backup("VNTLRES.DLL")));
  EXPECT_EQ(ToBytes("/* earlier script */"), ReadFile(Backup(scripts_[0].name)));
}

TEST_F(BackupFilesTest, AMissingComponentFolderFailsItsEntriesAndTheBackupGoesOn) {
  InstallOldRevision();
  RemoveTree(Installed("VNTBACK"));

  PhaseRun run = Run(BackupFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTBACK\\VBKCORE.DLL....failed\n"));
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTTRAY.EXE....OK\n"));
  EXPECT_NE(std::string::npos, run.console.find("\tBacking up VNTBKUP.cmd....OK\n"));
}

TEST_F(BackupFilesTest, ReturnsOneWhenEveryCopyFails) {
  RemoveTree("VINTREL\\Mendra15.2");  // no target can be written
  InstallOldRevision();

  PhaseRun run = Run(BackupFiles);

  EXPECT_EQ(1, run.result);
  EXPECT_EQ(std::string::npos, run.console.find("OK\n"));
}

}  // namespace
