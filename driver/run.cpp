// The run sequence: banner, installation directory, free space, consent,
// work directories, the six phases with the clean-up their outcome calls
// for, and the exit status.
#include "driver/run.h"

#include <cstdio>
#include <cstring>

#include "driver/freespace.h"
#include "driver/level.h"
#include "driver/log.h"
#include "driver/module_search.h"
#include "driver/paths.h"
#include "driver/workdir.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

constexpr int CARRIAGE_RETURN = 13;

// Where the phase sequence stopped; decides the clean-up and closing text.
enum class StoppedAt {
  ExportPatches,
  CheckOrBackupOrPatch,
  ExportScripts,
  WorkFlush,       // the work could not be made durable: nothing is installed
  RecoveryScript,  // it could not be placed: nothing is installed without it
  InstallFiles,
  InstallScripts,
  Nowhere
};

typedef int (*Phase)(const char* installDir, const char* workDir);

struct PhaseStep {
  Phase run;
  StoppedAt stopsAt;
};

// The phases in the order they run. Everything before InstallFiles leaves
// the installation as it was. The backups, staged results and exported
// scripts are written unflushed and made durable together by FlushWorkFiles;
// the installation's folders are flushed once at its end, before the
// recovery script goes.
const PhaseStep PHASE_SEQUENCE[] = {
    {ExportPatches, StoppedAt::ExportPatches},
    {CheckFileVersions, StoppedAt::CheckOrBackupOrPatch},
    {BackupFiles, StoppedAt::CheckOrBackupOrPatch},
    {PatchFiles, StoppedAt::CheckOrBackupOrPatch},
    {ExportScripts, StoppedAt::ExportScripts},
    {FlushWorkFiles, StoppedAt::WorkFlush},
    {InstallFiles, StoppedAt::InstallFiles},
    {InstallScripts, StoppedAt::InstallScripts},
    {FlushInstalledFolders, StoppedAt::InstallScripts},
};

// The warning after a failed installation: what to copy, and where the
// recovery script is (the installation never begins without it).
const char RECOVERY_TEXT[] =
    "The updated files contained in this mendra were not successfully installed to\n"
    "your system.\n"
    "\n"
    "To update your system, it is necessary to copy the DLL files contained in the\n"
    "following directory to your installation directory.\n"
    "\n"
    "\tCOPY %s\\PATCHED\\*.DLL to %s\n"
    "\n"
    "In order to copy these files, you must restart your computer using OS/2\n"
    "support floppy disks, or use the OS/2 Warp \"boot to command line\" processing\n"
    "using Alt+F1 during bootup.\n"
    "\n"
    "An OS/2 batch file called 'MENDRA%s.CMD' has been placed in the\n"
    "directory '%s' to help process these files.\n"
    "\n"
    "This error should be reported to Corvane Systems Technical Support staff.\n";
const char RECOVERY_SCRIPT_NOT_PLACED[] =
    "\nFatal Error.  The batch file 'MENDRA%s.CMD' could not be placed in the\n"
    "directory '%s'.  No Vintrel Professional files were updated.\n";

// Step 1: "/U" (any case) as the first argument, and only there.
bool IsUnattended(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const char* arg = argv[1];
  return arg[0] == '/' && (arg[1] == 'U' || arg[1] == 'u') && arg[2] == '\0';
}

// Step 2: console only, never the log.
void PrintBanner(void) {
  printf("\n");
  printf("MENDRA: Vintrel Professional Update Utility\n");
  printf("        Upgrade to Mendra level %s (v1.5.%s)\n", LEVEL_NUMBER, LEVEL_NUMBER);
  printf("(C) Copyright Corvane Systems 1994, 1996. All rights reserved.\n\n");
  printf("This Mendra uses embedded ZELTA patch technology.\n");
  printf("For more information about the ZELTA patch technology, please visit\n");
  printf("the Corvane Systems web site.\n");
  printf("\n");
}

// A folder that holds the product module, as the automatic search demands:
// the update writes its scripts, log and work folders into it.
bool IsInstallationFolder(const char* path) {
  char module[CCH_MAXPATH];
  FILESTATUS3 status{};
  return path[0] != '\0' && PlatformPathExists(path) &&
         FormatPath(module, "%s\\" PRODUCT_MODULE_NAME ".DLL", path) &&
         DosQueryPathInfo(module, FIL_STANDARD, &status, sizeof status) == NO_ERROR &&
         (status.attrFile & FILE_DIRECTORY) == 0;
}

// Reads one whole line: its first CCH_MAXPATH - 1 characters (the line feed
// included if it fits) go into the buffer, the rest is read and dropped, so
// that nothing of a long answer is left to answer the consent question. A
// NUL byte in the line ends the text but not the line.
void ReadWholeLine(char* buffer) {
  size_t used = 0;
  for (int c = getchar(); c != EOF; c = getchar()) {
    if (used < CCH_MAXPATH - 1) buffer[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[used] = '\0';
}

// Step 4: asked at most once; the answer is used as typed, line feed removed.
// The end of input leaves the buffer empty.
void AskForInstallDir(char* installDir) {
  printf("Enter path to Vintrel installation: ");
  fflush(stdout);
  ReadWholeLine(installDir);
  printf("\n");
  size_t length = strlen(installDir);
  if (length > 0 && installDir[length - 1] == '\n') installDir[length - 1] = '\0';
}

// Steps 3 to 5: the product module's folder, else the typed path.
// Returns 1 when the buffer names a folder that holds the product module.
int LocateInstallDir(char* installDir) {
  FindInstallDirByModule(installDir);
  if (!IsInstallationFolder(installDir)) AskForInstallDir(installDir);
  if (!IsInstallationFolder(installDir)) {
    LogPrintf("Error.  Could not find Vintrel Professional installation directory.\n");
    return 0;
  }
  return 1;
}

// Every path the update composes from the installation directory must fit
// its buffer; refusing here keeps the run from writing anything at all.
int CheckInstallDirLength(const char* installDir) {
  size_t length = strlen(installDir);
  if (length <= MAX_INSTALL_DIR_LENGTH) return 1;
  LogPrintf(
      "Error.  The path of the Vintrel Professional installation directory is too long\n"
      "(%lu characters); this mendra can work with at most %lu characters.\n",
      static_cast<unsigned long>(length), MAX_INSTALL_DIR_LENGTH);
  return 0;
}

// Step 7: every embedded resource is read through the program's own module.
void TakeOwnModule(void) {
  PTIB thread = nullptr;
  PPIB process = nullptr;
  DosGetInfoBlocks(&thread, &process);
  OwnModule = process != nullptr ? process->pib_hmte : 0;
}

// Step 9: 'y', 'n' or carriage return end the question, exactly those; the
// end of input ends it too, as a decline, instead of asking forever.
// Returns true when the user agreed.
bool AskForConsent(void) {
  int key = 0;
  for (;;) {
    printf("\nOK to apply this fix? [yN]  ");
    fflush(stdout);
    key = ReadKey();
    if (key == 'y' || key == 'n' || key == CARRIAGE_RETURN) break;
    if (key == 0 && (feof(stdin) || ferror(stdin))) break;
  }
  printf("\n\n");
  return key == 'y';
}

struct WorkDirs {
  char work[CCH_MAXPATH];
  char patched[CCH_MAXPATH];
};

// A folder that the update writes into is opened once, and every file in it
// is reached through that open folder from then on. It must not be a
// symbolic link (every file written there would land wherever the link
// points), nor another user's. True (and reported) when it is refused.
bool RefuseFolder(const char* base, const char* subDir, int workFolder) {
  PinResult pinned = PinWorkDir(base, subDir, workFolder);
  if (pinned == PIN_OK || pinned == PIN_ABSENT) return false;
  const char* separator = subDir != nullptr ? "\\" : "";
  const char* sub = subDir != nullptr ? subDir : "";
  if (pinned == PIN_LINK) {
    LogPrintf(
        "Error.  The folder %s%s%s is a symbolic link.  This mendra writes into no\n"
        "folder through a link; remove the link and run it again.\n",
        base, separator, sub);
  } else if (pinned == PIN_FOREIGN) {
    LogPrintf(
        "Error.  The folder %s%s%s belongs to another user%s.  This mendra\n"
        "writes into no folder that another user controls.\n",
        base, separator, sub, workFolder ? ", or others may write into it" : "");
  } else {
    LogPrintf("Error.  The folder %s%s%s could not be opened.\n", base, separator, sub);
  }
  return true;
}

// Step 11. The results of MakeWorkDir are not looked at: directories left by
// an earlier run are fine, and a phase that cannot write reports it itself.
// Each folder is opened and checked before anything is written into it;
// false when one is refused. The log goes into the installation only once
// that is checked.
bool PrepareRun(const char* installDir, WorkDirs* dirs) {
  if (RefuseFolder(installDir, nullptr, 0)) return false;
  char logPath[CCH_MAXPATH];
  FormatPath(logPath, "%s\\Mendra.Log", installDir);
  SetLogPath(logPath);
  FormatPath(dirs->work, "%s\\%s", installDir, LEVEL_NAME);
  FormatPath(dirs->patched, "%s\\" PATCHED_DIR_NAME, dirs->work);
  // The installation's own subfolder takes installed files.
  if (RefuseFolder(installDir, BACKUP_DIR_NAME, 0)) return false;
  MakeWorkDir(dirs->work, nullptr);
  if (RefuseFolder(dirs->work, nullptr, 1)) return false;
  MakeWorkDir(dirs->patched, nullptr);
  if (RefuseFolder(dirs->patched, nullptr, 1)) return false;
  MakeWorkDir(dirs->work, BACKUP_DIR_NAME);
  if (RefuseFolder(dirs->work, BACKUP_DIR_NAME, 1)) return false;
  MakeWorkDir(dirs->patched, BACKUP_DIR_NAME);
  return !RefuseFolder(dirs->patched, BACKUP_DIR_NAME, 1);
}

// The folders pinned by PrepareRun are let go when the run ends.
struct PinnedFolders {
  PinnedFolders() = default;
  PinnedFolders(const PinnedFolders&) = delete;
  PinnedFolders& operator=(const PinnedFolders&) = delete;
  ~PinnedFolders() { PlatformUnpinFolders(); }
};

// Step 12: the phases in order, up to the first that returns 0. The
// recovery script lists every entry and script, so it is put in place
// before the installation touches a file, and the installation does not
// begin without it: a crash part-way leaves the way forward. It goes once
// the scripts, the last of the update, are installed.
StoppedAt RunPhases(const char* installDir, const char* workDir) {
  for (const PhaseStep& step : PHASE_SEQUENCE) {
    if (step.stopsAt == StoppedAt::InstallFiles && !WriteRecoveryScript(installDir, workDir)) {
      LogPrintf(RECOVERY_SCRIPT_NOT_PLACED, LEVEL_NUMBER, installDir);
      return StoppedAt::RecoveryScript;
    }
    if (step.run(installDir, workDir) == 0) return step.stopsAt;
  }
  DeleteRecoveryScript(installDir, workDir);
  return StoppedAt::Nowhere;
}

// The clean-up and closing text that follow where the phases stopped.
// The work directory as the installation path was spelt: a path typed with
// `/` (a host path) shows `/` before "Mendra15.2" too, not a mix of both.
void ShownWorkDir(const char* installDir, const char* workDir, char (&shown)[CCH_MAXPATH]) {
  snprintf(shown, sizeof shown, "%s", workDir);
  if (strchr(installDir, '/') == nullptr || strchr(installDir, '\\') != nullptr) return;
  for (char* c = shown; *c != '\0'; ++c)
    if (*c == '\\') *c = '/';
}

void FinishPhases(StoppedAt stoppedAt, const char* installDir, const char* workDir) {
  switch (stoppedAt) {
    case StoppedAt::ExportPatches:
      break;  // the patch files already exported stay
    case StoppedAt::CheckOrBackupOrPatch:
      DeletePatchFiles(installDir, workDir);
      break;
    case StoppedAt::ExportScripts:
    case StoppedAt::WorkFlush:
    case StoppedAt::RecoveryScript:
      DeleteExportedScripts(installDir, workDir);
      DeletePatchFiles(installDir, workDir);
      break;
    case StoppedAt::InstallFiles:
    case StoppedAt::InstallScripts:
      // The staged results and exported scripts stay: the recovery script
      // copies them.
      LogPrintf("\n");
      LogPrintf("Warning!\n");
      LogPrintf("\n");
      LogPrintf(RECOVERY_TEXT, workDir, installDir, LEVEL_NUMBER, installDir);
      DeletePatchFiles(installDir, workDir);
      break;
    case StoppedAt::Nowhere: {
      char shown[CCH_MAXPATH];
      ShownWorkDir(installDir, workDir, shown);
      DeleteExportedScripts(installDir, workDir);
      LogPrintf("\n");
      LogPrintf("Files for Vintrel Professional " LEVEL_NAME
                " were successfully updated.\n"
                "You must reboot your computer to cause changes to take effect.\n\n");
      LogPrintf(
          "A copy of the files updated by this mendra has been placed in the directory:\n"
          "\t[ %s ]\n\n",
          shown);
      DeletePatchedFiles(installDir, workDir);
      DeletePatchFiles(installDir, workDir);
      break;
    }
  }
}

// Step 13: only empty directories go; the child before its parent.
void RemoveEmptyWorkDirs(bool succeeded, const WorkDirs& dirs) {
  const char* parent = succeeded ? dirs.patched : dirs.work;
  RemoveWorkDir(parent, BACKUP_DIR_NAME);
  RemoveWorkDir(parent, nullptr);
}

}  // namespace

int MendraMain(int argc, char** argv) {
  bool unattended = IsUnattended(argc, argv);
  PrintBanner();

  char installDir[CCH_MAXPATH] = "";
  if (!LocateInstallDir(installDir)) return 1;
  if (!CheckInstallDirLength(installDir)) return 1;
  // The package is measured before the free-space check: what it needs
  // decides whether the drive has room.
  TakeOwnModule();
  PackageNeeds needs;
  MeasurePackage(installDir, &needs);
  if (needs.patchCount == 0) {
    LogPrintf("Error.  This mendra carries no file patches; it cannot update Vintrel Professional.\n");
    return 1;
  }
  if (!CheckFreeSpace(installDir, needs.bytes)) {
    LogPrintf(
        "Error.  There is not enough disk space available on the drive where\n"
        "Vintrel Professional is installed to apply this mendra.\n");
    return 1;
  }

  printf(
      "This mendra will update Vintrel Professional files in the following directory:\n"
      "\t [ %s ]\n",
      installDir);
  bool agreed = unattended ? true : AskForConsent();
  if (!agreed) {
    LogPrintf("Aborted.  No Vintrel Professional files updated.\n");
    return 0;
  }

  WorkDirs dirs;
  PinnedFolders pinned;
  // Nothing is removed after a refusal: a folder through a link is not ours.
  if (!PrepareRun(installDir, &dirs)) return 1;
  RemoveStaleCopies(installDir, dirs.work);
  StoppedAt stoppedAt = RunPhases(installDir, dirs.work);
  FinishPhases(stoppedAt, installDir, dirs.work);
  bool succeeded = stoppedAt == StoppedAt::Nowhere;
  RemoveEmptyWorkDirs(succeeded, dirs);
  fflush(stdout);
  return succeeded ? 0 : 1;
}
