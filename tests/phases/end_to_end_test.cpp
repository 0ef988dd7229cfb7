// The six phases and the clean-up in the driver's order over one fixture
// installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/bundle.h"
#include "platform/os2.h"
#include "tests/phases/phase_fixture.h"

namespace {

class PhasesEndToEnd : public PhaseTest {};

TEST_F(PhasesEndToEnd, UpdatesTheInstallationAndKeepsTheBackups) {
  LoadPackage(StandardPackage());
  InstallOldRevision();
  Bytes untouched = ReadFile(Installed("VNTBACK\\VBKUI.HLP"));

  for (auto phase : {ExportPatches, CheckFileVersions, BackupFiles, PatchFiles, ExportScripts, InstallFiles,
                     InstallScripts}) {
    ASSERT_EQ(1, Run(phase).result);
  }
  RunVoid(DeleteExportedScripts);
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
    EXPECT_FALSE(Exists(Staged(script.name))) << script.name;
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

// Bytes of every file below a host folder.
double BytesBelow(const std::string& hostFolder) {
  double total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hostFolder)) {
    if (entry.is_regular_file()) total += static_cast<double>(entry.file_size());
  }
  return total;
}

// The measure taken before the run covers what the run writes at its peak:
// everything in the work folder before the clean-up and what the installed
// files grow by, with the margin on top: 1 MiB for the log and the recovery
// script, and the largest staged result, on disk twice while it replaces
// its installed file.
TEST_F(PhasesEndToEnd, TheMeasuredNeedCoversWhatTheUpdateWrites) {
  LoadPackage(StandardPackage());
  InstallOldRevision();
  PackageNeeds needs{};
  MeasurePackage(INSTALL_DIR, &needs);
  EXPECT_EQ(3, needs.patchCount);
  auto installedBytes = [&] {
    return BytesBelow(Host("VINTREL")) - BytesBelow(Host("VINTREL\\Mendra15.2")) -
           static_cast<double>(ReadFile("VINTREL\\Mendra.Log").size());
  };
  const double installedBefore = installedBytes();

  for (auto phase : {ExportPatches, CheckFileVersions, BackupFiles, PatchFiles, ExportScripts, InstallFiles,
                     InstallScripts}) {
    ASSERT_EQ(1, Run(phase).result);
  }
  const double written =
      BytesBelow(Host("VINTREL\\Mendra15.2")) + std::max(0.0, installedBytes() - installedBefore);
  double largest = 0;
  for (const ProductFile& file : patched_)
    largest = std::max(largest, static_cast<double>(file.newData.size()));
  const double margin = 1024.0 * 1024.0 + largest;
  EXPECT_GE(needs.bytes, written + margin);
  EXPECT_LE(needs.bytes, written + margin + largest);
}

// The measure only sizes: it reads each patch's header and leaves proving
// the whole resource to the export, which still refuses one damaged past its
// header before anything is built from it.
TEST_F(PhasesEndToEnd, TheMeasureReadsHeadersAndTheExportStillRefusesDamage) {
  Package package = StandardPackage();
  LoadPackage(package);
  InstallOldRevision();
  PackageNeeds sound{};
  MeasurePackage(INSTALL_DIR, &sound);

  std::vector<BundleResource> resources;
  for (const auto& [id, content] : package)
    resources.push_back({RESOURCE_TYPE, static_cast<uint32_t>(id), content.data(), content.size()});
  Bytes module = ToBytes("not a program, only the resources behind it\n");
  ASSERT_TRUE(BundleBuild(resources.data(), resources.size(), &module));
  for (const ProductFile& file : patched_) {  // stored as they are: the last byte of each
    const Bytes& patch = package.at(file.id);
    auto at = std::search(module.begin(), module.end(), patch.begin(), patch.end());
    ASSERT_NE(module.end(), at) << file.name;
    at[static_cast<std::ptrdiff_t>(patch.size()) - 1] ^= 0x40;
  }
  WriteFile("LIB\\PASTHEAD.DLL", module);
  char failName[CCH_MAXPATH] = "";
  ASSERT_EQ(NO_ERROR, DosLoadModule(failName, sizeof failName, "PASTHEAD", &OwnModule)) << failName;

  PackageNeeds damaged{};
  MeasurePackage(INSTALL_DIR, &damaged);
  EXPECT_EQ(sound.patchCount, damaged.patchCount);
  EXPECT_EQ(sound.bytes, damaged.bytes);
  PhaseRun run = Run(ExportPatches);
  EXPECT_EQ(0, run.result);
  EXPECT_NE(std::string::npos, run.console.find("Can't get resource ")) << run.console;
}

// Only patches count as patches: a package of scripts alone has none.
TEST_F(PhasesEndToEnd, APackageOfScriptsAloneCarriesNoPatch) {
  Package package = StandardPackage();
  for (const ProductFile& file : patched_) package.erase(file.id);
  LoadPackage(package);
  InstallOldRevision();
  PackageNeeds needs{};
  MeasurePackage(INSTALL_DIR, &needs);
  EXPECT_EQ(0, needs.patchCount);
}

}  // namespace
