// The six phases of an update and the three operations that follow them.
// Each phase takes the installation directory and the work directory and
// returns 1 to go on or 0 to stop; the driver decides what happens next.
#pragma once

#include <cstdint>

// What the package asks of the installation's drive, measured before
// anything is written: how many patches it carries, and the free space the
// update needs at its peak. That is the backup copy of every installed
// catalogue file and script, every patch and script exported, every staged
// result (a patch's newSize), what the installed files grow by, and a
// margin: the largest staged result (a file replaced by an atomic copy is on
// disk twice for a moment) and 1 MiB for the log and the recovery script.
struct PackageNeeds {
  int patchCount;
  double bytes;
};
void MeasurePackage(const char* installDir, PackageNeeds* needs);

// CRC-32 of a file's bytes (0 when it cannot be opened), read in large
// pieces: on a virtual machine a file mapped into memory costs a fault in
// the host for every page first touched, several times the read itself.
uint32_t CrcOfFileRead(const char* path);

int ExportPatches(const char* installDir, const char* workDir);
int CheckFileVersions(const char* installDir, const char* workDir);
int BackupFiles(const char* installDir, const char* workDir);
int PatchFiles(const char* installDir, const char* workDir);
// Writes every script into the patched directory and proves it, and that
// each installed script has its backup copy, before the installation
// begins: a bad script stops the update while every file is still old.
int ExportScripts(const char* installDir, const char* workDir);
// The barrier between the work and the installation: makes every backup
// copy, staged result and exported script durable (each file, then each of
// their folders once). A failure is logged ("Could not write file … to
// disk.") and stops the update while the installation is all old.
int FlushWorkFiles(const char* installDir, const char* workDir);
int InstallFiles(const char* installDir, const char* workDir);
int InstallScripts(const char* installDir, const char* workDir);
// Makes the installed files' names durable: each folder that took one,
// flushed once after the last script is installed.
int FlushInstalledFolders(const char* installDir, const char* workDir);

// Before the phases: removes the temporaries that atomic copies of an
// earlier run, cut off by a kill or a crash, left beside the installed
// files, the backup copies and the staged results. No output.
void RemoveStaleCopies(const char* installDir, const char* workDir);

// The recovery script stands behind both installation phases: written just
// before the first (1 when written whole and in place, 0 when it could not
// be; the installation must then not begin) and deleted once the last has
// succeeded. It copies the staged results and the exported scripts.
int WriteRecoveryScript(const char* installDir, const char* workDir);
void DeleteRecoveryScript(const char* installDir, const char* workDir);
void DeletePatchFiles(const char* installDir, const char* workDir);
void DeletePatchedFiles(const char* installDir, const char* workDir);
void DeleteExportedScripts(const char* installDir, const char* workDir);
