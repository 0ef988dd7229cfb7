// The run sequence in this process over the fake phases: for every place the
// phase sequence can end, which operations run in which order, what is
// printed and logged, which directories remain and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/level.h"
#include "driver/log.h"
#include "driver/run.h"
#include "platform/os2.h"
#include "tests/driver/fake_phases.h"
#include "tests/driver/support.h"

namespace {

const std::string INSTALL_DIR = "T:\\INST";
const std::string WORK_DIR = "T:\\INST\\Mendra15.2";

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No product module to find: the installation directory is typed.
    unsetenv("LIBPATH");
    unsetenv("BEGINLIBPATH");
    unsetenv("ENDLIBPATH");
    ResetLog();
    ResetFakePhases();
    MakeInstallation("INST");
  }
  void TearDown() override { ResetLog(); }

  // A folder that holds the product module.
  void MakeInstallation(const std::string& host) const {
    drive_.MakeDir(host);
    drive_.WriteFile(host + "/VNTLCOMN.DLL", "module");
  }

  // Runs MendraMain unattended with `typed` on standard input; keeps the
  // console output in console_.
  int RunUnattended(const std::string& typed) {
    drive_.WriteFile("stdin", typed);
    EXPECT_NE(nullptr, freopen(drive_.Host("stdin").c_str(), "rb", stdin));
    char program[] = "mendra";
    char unattended[] = "/U";
    char* argv[] = {program, unattended, nullptr};
    ::testing::internal::CaptureStdout();
    int status = MendraMain(2, argv);
    console_ = ::testing::internal::GetCapturedStdout();
    return status;
  }

  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const FakePhaseCall& call : FakePhaseCalls()) names.push_back(call.name);
    return names;
  }

  // Everything under the work directory, relative to it, sorted.
  std::vector<std::string> WorkTree() const {
    std::vector<std::string> entries;
    const std::filesystem::path work = drive_.Host("INST/Mendra15.2");
    if (!std::filesystem::exists(work)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
      entries.push_back(std::filesystem::relative(entry.path(), work).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  std::string Log() const { return MaskTimeStamps(drive_.ReadFile("INST/Mendra.Log")); }

  TempDrive drive_;
  std::string console_;
};

struct OutcomeCase {
  const char* endedBy;
  std::vector<int> results;  // six phases, WriteRecoveryScript, ExportScripts, the two flushes
  std::vector<std::string> calls;
  std::string closingAfter;  // the call after which the driver logs `closing`
  std::string closing;
  std::vector<std::string> workTree;
  int exitStatus;
};

// The messages that the fake operations log for their calls, with the
// driver's closing text after the given call.
std::string LoggedBody(const OutcomeCase& c) {
  std::string body;
  for (const std::string& call : c.calls) {
    body += "[" + call + "]\n";
    if (call == c.closingAfter) body += c.closing;
  }
  return body;
}

const char NOT_PLACED[] =
    "\nFatal Error.  The batch file 'MENDRA2.CMD' could not be placed in the\n"
    "directory 'T:\\INST'.  No Vintrel Professional files were updated.\n";

TEST_F(RunSequenceTest, EveryOutcomeRunsItsCleanUpPrintsItsTextAndLeavesItsDirectories) {
  const std::vector<std::string> allKept = {"PATCHED", "PATCHED/VNTBACK", "PATCHED/VNTBACK/FAKE.DLL",
                                            "VNTBACK", "VNTBACK/FAKE.DLL"};
  const std::vector<std::string> upToPatching = {"ExportPatches", "CheckFileVersions", "BackupFiles",
                                                 "PatchFiles"};
  auto upTo = [&](std::vector<std::string> then) {
    std::vector<std::string> calls = upToPatching;
    calls.insert(calls.end(), then.begin(), then.end());
    return calls;
  };
  const OutcomeCase cases[] = {
      {"ExportPatches",
       {0},
       {"ExportPatches"},
       "",
       "",
       // The exported patch files stay, so the work directory cannot go.
       {"PATCHED", "PATCHED/FAKE.PAT", "PATCHED/VNTBACK"},
       1},
      {"CheckFileVersions",
       {1, 0},
       {"ExportPatches", "CheckFileVersions", "DeletePatchFiles"},
       "",
       "",
       {"PATCHED", "PATCHED/VNTBACK"},
       1},
      {"BackupFiles",
       {1, 1, 0},
       {"ExportPatches", "CheckFileVersions", "BackupFiles", "DeletePatchFiles"},
       "",
       "",
       {"PATCHED", "PATCHED/VNTBACK", "VNTBACK", "VNTBACK/FAKE.DLL"},
       1},
      {"PatchFiles", {1, 1, 1, 0}, upTo({"DeletePatchFiles"}), "", "", allKept, 1},
      // The scripts are exported and proved before anything is installed.
      {"ExportScripts",
       {1, 1, 1, 1, 1, 1, 1, 0},
       upTo({"ExportScripts", "DeleteExportedScripts", "DeletePatchFiles"}),
       "",
       "",
       allKept,
       1},
      // Nothing is installed before the work is durable; the barrier says
      // itself what it could not flush.
      {"FlushWorkFiles",
       {1, 1, 1, 1, 1, 1, 1, 1, 0},
       upTo({"ExportScripts", "FlushWorkFiles", "DeleteExportedScripts", "DeletePatchFiles"}),
       "",
       "",
       allKept,
       1},
      // Nothing is installed without the recovery script in place.
      {"WriteRecoveryScript",
       {1, 1, 1, 1, 1, 1, 0},
       upTo({"ExportScripts", "FlushWorkFiles", "WriteRecoveryScript", "DeleteExportedScripts",
             "DeletePatchFiles"}),
       "WriteRecoveryScript",
       NOT_PLACED,
       allKept,
       1},
      {"InstallFiles",
       {1, 1, 1, 1, 0},
       upTo({"ExportScripts", "FlushWorkFiles", "WriteRecoveryScript", "InstallFiles", "DeletePatchFiles"}),
       "InstallFiles",
       RecoveryWarning(WORK_DIR, INSTALL_DIR),
       allKept,
       1},
      // The recovery script stays until the scripts are installed too.
      {"InstallScripts",
       {1, 1, 1, 1, 1, 0},
       upTo({"ExportScripts", "FlushWorkFiles", "WriteRecoveryScript", "InstallFiles", "InstallScripts",
             "DeletePatchFiles"}),
       "InstallScripts",
       RecoveryWarning(WORK_DIR, INSTALL_DIR),
       allKept,
       1},
      // The installed names are not yet durable: the recovery script stays.
      {"FlushInstalledFolders",
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
       upTo({"ExportScripts", "FlushWorkFiles", "WriteRecoveryScript", "InstallFiles", "InstallScripts",
             "FlushInstalledFolders", "DeletePatchFiles"}),
       "FlushInstalledFolders",
       RecoveryWarning(WORK_DIR, INSTALL_DIR),
       allKept,
       1},
      {"nothing (success)",
       {1, 1, 1, 1, 1, 1},
       upTo({"ExportScripts", "FlushWorkFiles", "WriteRecoveryScript", "InstallFiles", "InstallScripts",
             "FlushInstalledFolders", "DeleteRecoveryScript", "DeleteExportedScripts", "DeletePatchedFiles",
             "DeletePatchFiles"}),
       "DeleteExportedScripts",
       // The staged results and the patched directory go; the backup copies stay.
       SuccessText(WORK_DIR),
       {"VNTBACK", "VNTBACK/FAKE.DLL"},
       0},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(std::string("sequence ended by ") + c.endedBy);
    std::filesystem::remove_all(drive_.Host("INST"));
    MakeInstallation("INST");
    ResetLog();
    ResetFakePhases();
    ScriptFakePhases(c.results);

    EXPECT_EQ(c.exitStatus, RunUnattended(INSTALL_DIR + "\n"));
    EXPECT_EQ(c.calls, CallNames());
    const std::string body = LoggedBody(c);
    EXPECT_EQ(AsTextFile(LogHeader("\n") + body), Log());
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + TargetLine(INSTALL_DIR) + body, console_);
    EXPECT_EQ(c.workTree, WorkTree());
  }
}

// Refused before anything is written: a package that carries no patch at
// all, and a drive with less free space than the package needs.
TEST_F(RunSequenceTest, APackageWithoutPatchesOrWithoutRoomIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    int patchCount;
    double bytes;
    const char* message;
  };
  const Case cases[] = {
      {"no patch", 0, 0,
       "Error.  This mendra carries no file patches; it cannot update Vintrel Professional.\n"},
      {"more than the drive holds", 1, 1e18, NO_SPACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLog();
    ResetFakePhases();
    ScriptFakePackage(c.patchCount, c.bytes);
    EXPECT_EQ(1, RunUnattended(INSTALL_DIR + "\n"));
    EXPECT_TRUE(FakePhaseCalls().empty());
    EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION + c.message, console_);
    EXPECT_TRUE(WorkTree().empty());
    EXPECT_FALSE(drive_.Exists("INST/Mendra.Log"));
  }
}

TEST_F(RunSequenceTest, EveryOperationGetsBothDirectoriesAndTheOwnModuleIsSetBeforeTheFirst) {
  EXPECT_EQ(0, RunUnattended(INSTALL_DIR + "\n"));
  PTIB thread = nullptr;
  PPIB process = nullptr;
  DosGetInfoBlocks(&thread, &process);
  ASSERT_NE(nullptr, process);
  ASSERT_EQ(14u, FakePhaseCalls().size());
  for (const FakePhaseCall& call : FakePhaseCalls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(INSTALL_DIR, call.installDir);
    EXPECT_EQ(WORK_DIR, call.workDir);
    EXPECT_EQ(process->pib_hmte, call.ownModule);
  }
}

TEST_F(RunSequenceTest, WorkDirectoriesLeftByAnEarlierRunDoNotStopTheRun) {
  drive_.MakeDir("INST/Mendra15.2/PATCHED/VNTBACK");
  drive_.MakeDir("INST/Mendra15.2/VNTBACK");
  drive_.WriteFile("INST/Mendra15.2/VNTBACK/EARLIER.DLL", "earlier backup");
  EXPECT_EQ(0, RunUnattended(INSTALL_DIR + "\n"));
  EXPECT_EQ(14u, FakePhaseCalls().size());
  EXPECT_EQ((std::vector<std::string>{"VNTBACK", "VNTBACK/EARLIER.DLL", "VNTBACK/FAKE.DLL"}), WorkTree());
  EXPECT_EQ("earlier backup", drive_.ReadFile("INST/Mendra15.2/VNTBACK/EARLIER.DLL"));
}

struct LongDir {
  std::string os2;   // "T:\LLL...\LLL"
  std::string host;  // the same, relative to the drive's root
};

// An existing installation directory of exactly `length` characters.
LongDir MakeInstallDirOfLength(const TempDrive& drive, size_t length) {
  LongDir dir{"T:", ""};
  while (dir.os2.size() < length) {
    size_t room = length - dir.os2.size() - 1;  // one for the backslash
    std::string name(room > 60 ? 50 : room, 'L');
    dir.os2 += "\\" + name;
    dir.host += (dir.host.empty() ? "" : "/") + name;
  }
  drive.MakeDir(dir.host);
  drive.WriteFile(dir.host + "/VNTLCOMN.DLL", "module");
  return dir;
}

TEST_F(RunSequenceTest, InstallationDirectoryTooLongForItsPathsIsRefusedBeforeAnythingIsWritten) {
  const LongDir longest = MakeInstallDirOfLength(drive_, MAX_INSTALL_DIR_LENGTH);
  ASSERT_EQ(219u, longest.os2.size());
  EXPECT_EQ(0, RunUnattended(longest.os2 + "\n"));
  EXPECT_EQ(14u, FakePhaseCalls().size());
  EXPECT_TRUE(drive_.Exists(longest.host + "/Mendra15.2/VNTBACK/FAKE.DLL"));

  ResetLog();
  ResetFakePhases();
  const LongDir tooLong = MakeInstallDirOfLength(drive_, MAX_INSTALL_DIR_LENGTH + 1);
  ASSERT_EQ(220u, tooLong.os2.size());
  EXPECT_EQ(1, RunUnattended(tooLong.os2 + "\n"));
  EXPECT_TRUE(FakePhaseCalls().empty());
  EXPECT_FALSE(drive_.Exists(tooLong.host + "/Mendra15.2"));
  EXPECT_FALSE(drive_.Exists(tooLong.host + "/Mendra.Log"));
  EXPECT_EQ(std::string(BANNER) + MODULE_NOTE + PATH_QUESTION +
                "Error.  The path of the Vintrel Professional installation directory is too long\n"
                "(220 characters); this mendra can work with at most 219 characters.\n",
            console_);
}

}  // namespace
