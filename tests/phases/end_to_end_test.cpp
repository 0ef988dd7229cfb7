// The six phases and the clean-up in the driver's order over one fixture
// installation.
#include <gtest/gtest.h>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "tests/phases/phase_fixture.h"

namespace {

class PhasesEndToEnd : public PhaseTest {};

TEST_F(PhasesEndToEnd, UpdatesTheInstallationAndKeepsTheBackups) {
  LoadPackage(StandardPackage());
  InstallOldRevision();
  Bytes untouched = ReadFile(Installed("VNTBACK\\VBKUI.HLP"));

  for (auto phase :
       {ExportPatches, CheckFileVersions, BackupFiles, PatchFiles, InstallFiles, InstallScripts}) {
    ASSERT_EQ(1, Run(phase).result);
  }
  RunVoid(DeletePatchedFiles);
  RunVoid(DeletePatchFiles);

  for (const ProductFile& file : patched_) {
    EXPECT_EQ(file.newData, ReadFile(Installed(file.name))) << file.name;
    EXPECT_EQ(file.oldData, ReadFile(Backup(file.name))) << file.name;
    EXPECT_FALSE(Exists(Staged(file.name))) << file.name;
  }
  for (const ProductFile& script : scripts_) {
    EXPECT_EQ(script.newData, ReadFile(Installed(script.name))) << script.name;
    EXPECT_EQ(script.oldData, ReadFile(Backup(script.name))) << script.name;
  }
  EXPECT_EQ(untouched, ReadFile(Installed("VNTBACK\\VBKUI.HLP")));
  for (const char* patch : {"VNTLCOMN.PAT", "VBKUI.PAT", "VNTTRAY.PAT"})
    EXPECT_FALSE(Exists(Staged(patch))) << patch;

  // A second run stops at the version check and changes nothing.
  ResetFileCatalogue();
  ASSERT_EQ(1, Run(ExportPatches).result);
  PhaseRun check = Run(CheckFileVersions);
  EXPECT_EQ(0, check.result);
  EXPECT_NE(std::string::npos, check.console.find("The file 'VNTLCOMN.DLL' is not the proper revision.\n"));
  EXPECT_EQ(patched_[0].newData, ReadFile(Installed("VNTLCOMN.DLL")));
}

}  // namespace
