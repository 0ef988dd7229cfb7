// Phase 3: the backup into the work directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

// A power loss before the work files are flushed can leave an earlier run's
// backup copy cut short, garbled or empty while the installation is still
// all old. Such a copy is replaced when the version check proved the
// installed file old and the copy's checksum is not the old revision's
// (nothing old is lost, even when the installed file was changed after the
// check); every other earlier copy that differs stays. A link planted at the
// copy's name, by another user too, is replaced by a file of its own.
class EarlierCopyTest : public BackupFilesTest {
 protected:
  enum class InstalledFile { Old, New, Missing, NewAfterTheCheck };

  // The work folders as the driver lays them out, the old installation and
  // a fresh catalogue: the start of another run.
  void StartRun() {
    ResetFileCatalogue();
    RemoveTree("VINTREL");
    for (const char* dir :
         {"VINTREL", "VINTREL\\VNTBACK", "VINTREL\\Mendra15.2", "VINTREL\\Mendra15.2\\VNTBACK",
          "VINTREL\\Mendra15.2\\PATCHED", "VINTREL\\Mendra15.2\\PATCHED\\VNTBACK"}) {
      MakeDir(dir);
    }
    InstallOldRevision();
  }
};

TEST_F(EarlierCopyTest, ATornCopyOfAProvenOldFileIsReplacedAnyOtherThatDiffersStays) {
  LoadPackage(StandardPackage());
  const ProductFile& module = patched_[0];     // VNTLCOMN.DLL
  const ProductFile& component = patched_[1];  // VNTBACK\VBKUI.DLL
  const Bytes half(module.oldData.begin(), module.oldData.begin() + module.oldData.size() / 2);
  struct Case {
    const char* what;
    const ProductFile* file;
    Bytes earlier;  // the copy the earlier run left
    bool link;      // it is a link to a file outside the installation
    InstalledFile installed;
    const char* outcome;  // its backup line; nullptr: the check stops the run first
    bool replaced;        // the copy afterwards holds the old revision
  };
  const Case cases[] = {
      {"cut short", &module, half, false, InstalledFile::Old, "earlier copy replaced", true},
      {"garbled", &component, MakeContent(component.oldData.size(), 77), false, InstalledFile::Old,
       "earlier copy replaced", true},
      {"empty", &module, {}, false, InstalledFile::Old, "earlier copy replaced", true},
      {"installed file already new", &module, half, false, InstalledFile::New, nullptr, false},
      {"installed file missing", &module, half, false, InstalledFile::Missing, "not found", false},
      {"old revision, installed file changed after the check", &module, module.oldData, false,
       InstalledFile::NewAfterTheCheck, "earlier copy kept", false},
      {"torn, installed file changed after the check", &component, half, false,
       InstalledFile::NewAfterTheCheck, "earlier copy replaced", false},
      {"link to a file elsewhere", &module, ToBytes("outside"), true, InstalledFile::Old, "OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRun();
    const std::string name = c.file->name;
    const std::string outside = Host("outside.bin");
    if (c.link) {
      WriteFile("outside.bin", c.earlier);
      std::filesystem::create_symlink(outside, Host(Backup(name)));
      if (geteuid() == 0) {
        ASSERT_EQ(0, lchown(Host(Backup(name)).c_str(), 65534, 65534));  // another user's
      }
    } else {
      WriteFile(Backup(name), c.earlier);
    }
    if (c.installed == InstalledFile::New) WriteFile(Installed(name), c.file->newData);
    if (c.installed == InstalledFile::Missing) RemoveTree(Installed(name));

    ASSERT_EQ(1, Run(ExportPatches).result);
    const int checked = Run(CheckFileVersions).result;
    ASSERT_EQ(c.outcome != nullptr, checked == 1);
    if (c.installed == InstalledFile::NewAfterTheCheck) WriteFile(Installed(name), c.file->newData);
    if (checked == 1) {
      PhaseRun backup = Run(BackupFiles);
      EXPECT_EQ(1, backup.result);
      const std::string line = "\tBacking up " + name + "...." + c.outcome + "\n";
      EXPECT_NE(std::string::npos, backup.console.find(line)) << backup.console;
      EXPECT_NE(std::string::npos, LogText().find(WithCrLf(line)));
    }
    if (c.replaced) {
      EXPECT_EQ(c.file->oldData, ReadFile(Backup(name)));
      EXPECT_FALSE(std::filesystem::is_symlink(Host(Backup(name))));
      EXPECT_EQ(1, Run(PatchFiles).result);
      EXPECT_EQ(c.file->newData, ReadFile(Staged(name)));
    } else if (c.installed == InstalledFile::NewAfterTheCheck && c.earlier != c.file->oldData) {
      // Nothing old was left to keep: the copy holds what is installed now.
      EXPECT_EQ(c.file->newData, ReadFile(Backup(name)));
    } else {
      EXPECT_EQ(c.earlier, ReadFile(Backup(name)));
    }
    if (c.link) {
      EXPECT_EQ(c.earlier, ReadFile("outside.bin"));
    }
  }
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
