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
enum class StoppedAt { ExportPatches, CheckOrBackupOrPatch, InstallFiles, InstallScripts, Nowhere };

typedef int (*Phase)(const char* installDir, const char* workDir);

struct PhaseStep {
  Phase run;
  StoppedAt stopsAt;
};

// The phases in the order they run.
const PhaseStep PHASE_SEQUENCE[] = {
    {ExportPatches, StoppedAt::ExportPatches},      {CheckFileVersions, StoppedAt::CheckOrBackupOrPatch},
    {BackupFiles, StoppedAt::CheckOrBackupOrPatch}, {PatchFiles, StoppedAt::CheckOrBackupOrPatch},
    {InstallFiles, StoppedAt::InstallFiles},        {InstallScripts, StoppedAt::InstallScripts},
};

// The warning after a failed installation: what to copy, then where the
// recovery script is, or that none could be written (it must not claim one).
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
    "\n";
const char RECOVERY_SCRIPT_PLACED[] =
    "An OS/2 batch file called 'MENDRA%s.CMD' has been placed in the\n"
    "directory '%s' to help process these files.\n"
    "\n";
const char RECOVERY_SCRIPT_MISSING[] =
    "No batch file to help process these files could be written; copy them as\n"
    "shown above.\n"
    "\n";
const char RECOVERY_REPORT[] = "This error should be reported to Corvane Systems Technical Support staff.\n";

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

bool IsExistingPath(const char* path) { return path[0] != '\0' && PlatformPathExists(path); }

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
// Returns 1 when the buffer names an existing file or directory.
int LocateInstallDir(char* installDir) {
  FindInstallDirByModule(installDir);
  if (!IsExistingPath(installDir)) AskForInstallDir(installDir);
  if (!IsExistingPath(installDir)) {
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

// A folder that the update writes into must not be a symbolic link: every
// file written there would land wherever the link points. True (and
// reported) when it is one.
bool RefuseLinkedFolder(const char* base, const char* subDir) {
  if (!WorkDirIsLink(base, subDir)) return false;
  LogPrintf(
      "Error.  The folder %s%s%s is a symbolic link.  This mendra writes into no\n"
      "folder through a link; remove the link and run it again.\n",
      base, subDir != nullptr ? "\\" : "", subDir != nullptr ? subDir : "");
  return true;
}

// Step 11. The results of MakeWorkDir are not looked at: directories left by
// an earlier run are fine, and a phase that cannot write reports it itself.
// Each folder is checked for a link before anything is written into it;
// false when one is.
bool PrepareRun(const char* installDir, WorkDirs* dirs) {
  char logPath[CCH_MAXPATH];
  FormatPath(logPath, "%s\\Mendra.Log", installDir);
  SetLogPath(logPath);
  FormatPath(dirs->work, "%s\\%s", installDir, LEVEL_NAME);
  FormatPath(dirs->patched, "%s\\" PATCHED_DIR_NAME, dirs->work);
  // The installation's own subfolder takes installed files.
  if (RefuseLinkedFolder(installDir, BACKUP_DIR_NAME)) return false;
  MakeWorkDir(dirs->work, nullptr);
  if (RefuseLinkedFolder(dirs->work, nullptr)) return false;
  MakeWorkDir(dirs->patched, nullptr);
  if (RefuseLinkedFolder(dirs->patched, nullptr)) return false;
  MakeWorkDir(dirs->work, BACKUP_DIR_NAME);
  if (RefuseLinkedFolder(dirs->work, BACKUP_DIR_NAME)) return false;
  MakeWorkDir(dirs->patched, BACKUP_DIR_NAME);
  return !RefuseLinkedFolder(dirs->patched, BACKUP_DIR_NAME);
}

// Step 12: the phases in order, up to the first that returns 0. The
// recovery script lists every entry that still needs work, wherever the
// installation stops, so it is written before the installation touches a
// file: a crash part-way leaves it there. It goes as soon as the
// installation succeeds.
StoppedAt RunPhases(const char* installDir, const char* workDir, bool* scriptWritten) {
  for (const PhaseStep& step : PHASE_SEQUENCE) {
    bool installing = step.stopsAt == StoppedAt::InstallFiles;
    if (installing) *scriptWritten = WriteRecoveryScript(installDir, workDir) != 0;
    int result = step.run(installDir, workDir);
    if (result == 0) return step.stopsAt;
    if (installing) DeleteRecoveryScript(installDir, workDir);
  }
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

void FinishPhases(StoppedAt stoppedAt, bool scriptWritten, const char* installDir, const char* workDir) {
  switch (stoppedAt) {
    case StoppedAt::ExportPatches:
      break;  // the patch files already exported stay
    case StoppedAt::CheckOrBackupOrPatch:
    case StoppedAt::InstallScripts:
      DeletePatchFiles(installDir, workDir);
      break;
    case StoppedAt::InstallFiles:
      // The staged results stay: the recovery script copies them.
      LogPrintf("\n");
      LogPrintf("Warning!\n");
      LogPrintf("\n");
      LogPrintf(RECOVERY_TEXT, workDir, installDir);
      if (scriptWritten) {
        LogPrintf(RECOVERY_SCRIPT_PLACED, LEVEL_NUMBER, installDir);
      } else {
        LogPrintf(RECOVERY_SCRIPT_MISSING);
      }
      LogPrintf(RECOVERY_REPORT);
      DeletePatchFiles(installDir, workDir);
      break;
    case StoppedAt::Nowhere: {
      char shown[CCH_MAXPATH];
      ShownWorkDir(installDir, workDir, shown);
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
  if (!CheckFreeSpace(installDir)) {
    LogPrintf(
        "Error.  There is not enough disk space available on the drive where\n"
        "Vintrel Professional is installed to apply this mendra.\n");
    return 1;
  }
  TakeOwnModule();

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
  // Nothing is removed after a refusal: a folder through a link is not ours.
  if (!PrepareRun(installDir, &dirs)) return 1;
  RemoveStaleCopies(installDir, dirs.work);
  bool scriptWritten = false;
  StoppedAt stoppedAt = RunPhases(installDir, dirs.work, &scriptWritten);
  FinishPhases(stoppedAt, scriptWritten, installDir, dirs.work);
  bool succeeded = stoppedAt == StoppedAt::Nowhere;
  RemoveEmptyWorkDirs(succeeded, dirs);
  fflush(stdout);
  return succeeded ? 0 : 1;
}
