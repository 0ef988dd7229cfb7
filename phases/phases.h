// The six phases of an update and the three operations that follow them.
// Each phase takes the installation directory and the work directory and
// returns 1 to go on or 0 to stop; the driver decides what happens next.
#pragma once

int ExportPatches(const char* installDir, const char* workDir);
int CheckFileVersions(const char* installDir, const char* workDir);
int BackupFiles(const char* installDir, const char* workDir);
int PatchFiles(const char* installDir, const char* workDir);
int InstallFiles(const char* installDir, const char* workDir);
int InstallScripts(const char* installDir, const char* workDir);

// Before the phases: removes the temporaries that atomic copies of an
// earlier run, cut off by a kill or a crash, left beside the installed
// files, the backup copies and the staged results. No output.
void RemoveStaleCopies(const char* installDir, const char* workDir);

// The recovery script stands behind the installation phase: written just
// before it (1 when written whole, 0 when no script could be written) and
// deleted as soon as it succeeds.
int WriteRecoveryScript(const char* installDir, const char* workDir);
void DeleteRecoveryScript(const char* installDir, const char* workDir);
void DeletePatchFiles(const char* installDir, const char* workDir);
void DeletePatchedFiles(const char* installDir, const char* workDir);
