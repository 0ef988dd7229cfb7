// Phases 5 and 6: put the staged results and the new scripts in place, the
// export of the scripts before them, and the clean-up of patch files,
// staged results and exported scripts afterwards.
#include <cstdio>
#include <cstring>

#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// A module in use cannot be overwritten; the system can still replace it.
APIRET CopyOrReplace(const char* source, const char* target, APIRET* replaced) {
  if (DosCopy(source, target, DCPY_EXISTING) == NO_ERROR) {
    LogPrintf("OK\n");
    return NO_ERROR;
  }
  *replaced = DosReplaceModule(target, source, nullptr);
  if (*replaced == NO_ERROR) LogPrintf("Replaced\n");
  return *replaced;
}

int InstallEntry(const char* installDir, const char* workDir, const char* name) {
  LogPrintf("\tUpdating %s....", name);
  char staged[CCH_MAXPATH];
  char installed[CCH_MAXPATH];
  if (!StagedPath(staged, workDir, name)) {
    ReportPathTooLong(workDir, name);
    return 0;
  }
  if (!JoinedPath(installed, installDir, name)) {
    ReportPathTooLong(installDir, name);
    return 0;
  }

  // The source's attributes: a read-only staged result would be copied as
  // a read-only installed file.
  ClearLeftoverAttributes(staged);
  APIRET replaced = NO_ERROR;
  if (CopyOrReplace(staged, installed, &replaced) == NO_ERROR) return 1;
  LogPrintf("replace error (%ld) occurred\n", static_cast<long>(replaced));
  LogPrintf("\nFatal Error.  Could not copy or replace file %s.\n", installed);
  return 0;
}

// A command script is REXX: it begins with a comment. An empty or damaged
// resource must stop the update while the installation is still all old.
constexpr char SCRIPT_START[] = "/*";

int BeginsAsScript(const char* path) {
  FILE* file = PlatformOpenFile(path, "rb");
  if (file == nullptr) return 0;
  char start[sizeof SCRIPT_START - 1];
  size_t got = fread(start, 1, sizeof start, file);
  (void)fclose(file);  // read only: nothing to lose on close
  return got == sizeof start && memcmp(start, SCRIPT_START, sizeof start) == 0;
}

// Writes the script into the patched directory and proves it: whole and a
// command script (it is flushed with the staged results, before the
// recovery script that copies it is put in place).
// The installed script must have a backup copy with its bytes: replacing
// it is the only change the update makes that no patch can undo.
int ExportScript(const char* installDir, const char* workDir, const CatalogueEntry& script) {
  char exported[CCH_MAXPATH];
  char installed[CCH_MAXPATH];
  char backup[CCH_MAXPATH];
  if (!JoinedPath(installed, installDir, script.Name)) {
    LogPrintf("\tExporting file [%s]....", script.Name);
    ReportPathTooLong(installDir, script.Name);
    return 0;
  }
  if (!StagedPath(exported, workDir, script.Name) || !JoinedPath(backup, workDir, script.Name)) {
    LogPrintf("\tExporting file [%s]....", script.Name);
    ReportPathTooLong(workDir, script.Name);
    return 0;
  }
  int missing = 0;
  if (!ExportResource(script.ResourceId, exported, &missing)) {
    LogPrintf("Fatal Error.  Could not export file %s to directory %s.\n", script.Name, workDir);
    return 0;
  }
  if (!PlatformPathExists(exported)) {
    LogPrintf("Fatal Error.  Could not find file %s in directory %s.\n", script.Name, workDir);
    return 0;
  }
  if (!BeginsAsScript(exported)) {
    LogPrintf("Fatal Error.  File %s exported to directory %s is not a command script.\n", script.Name,
              workDir);
    return 0;
  }
  if (PlatformPathExists(installed) && !SameContent(backup, installed)) {
    LogPrintf("Fatal Error.  No backup copy of %s in directory %s; no file was updated.\n", script.Name,
              workDir);
    return 0;
  }
  return 1;
}

int InstallScript(const char* installDir, const char* workDir, const CatalogueEntry& script) {
  char exported[CCH_MAXPATH];
  char installed[CCH_MAXPATH];
  if (!StagedPath(exported, workDir, script.Name)) {
    LogPrintf("\tUpdating file [%s]....", script.Name);
    ReportPathTooLong(workDir, script.Name);
    return 0;
  }
  if (!JoinedPath(installed, installDir, script.Name)) {
    LogPrintf("\tUpdating file [%s]....", script.Name);
    ReportPathTooLong(installDir, script.Name);
    return 0;
  }
  if (!PlatformPathExists(exported)) {
    LogPrintf("Fatal Error.  Could not find file %s in directory %s.\n", script.Name, workDir);
    return 0;
  }

  ClearLeftoverAttributes(installed);
  LogPrintf("\tUpdating file [%s]....", script.Name);
  APIRET replaced = NO_ERROR;
  if (CopyOrReplace(exported, installed, &replaced) == NO_ERROR) return 1;
  LogPrintf("I/O error occurred\n");
  LogPrintf("Error.  Could not find copy or replace file %s.\n", script.Name);
  return 0;
}

}  // namespace

// Each installed file is flushed before its rename; the folders once, by
// FlushInstalledFolders, while the recovery script still stands behind them.
int InstallFiles(const char* installDir, const char* workDir) {
  CopyDurabilityScope folderLater(COPY_FOLDER_DEFERRED);
  LogPrintf("Updating files....\n");
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId == 0) {
      LogPrintf("\tUpdating %s....no patch necessary\n", entry.Name);
      continue;
    }
    if (!InstallEntry(installDir, workDir, entry.Name)) return 0;
  }
  return 1;
}

int ExportScripts(const char* installDir, const char* workDir) {
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!ExportScript(installDir, workDir, script)) return 0;
  }
  return 1;
}

// The exported scripts stay until every script is in place: the recovery
// script copies them.
int InstallScripts(const char* installDir, const char* workDir) {
  CopyDurabilityScope folderLater(COPY_FOLDER_DEFERRED);
  LogPrintf("Updating files....\n");
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (!InstallScript(installDir, workDir, script)) return 0;
  }
  return 1;
}

// Entries that share a base name share a patch file; the second deletion
// finds nothing, which is harmless.
void DeletePatchFiles(const char* /*installDir*/, const char* workDir) {
  char path[CCH_MAXPATH];
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (PatchFilePath(path, workDir, entry.Name)) DeleteLeftover(path);
  }
}

// Only the staged results this run installed: another entry's may be what
// an earlier run left for its recovery script.
void DeletePatchedFiles(const char* /*installDir*/, const char* workDir) {
  char path[CCH_MAXPATH];
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId != 0 && StagedPath(path, workDir, entry.Name)) DeleteLeftover(path);
  }
}

void DeleteExportedScripts(const char* /*installDir*/, const char* workDir) {
  char path[CCH_MAXPATH];
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (StagedPath(path, workDir, script.Name)) DeleteLeftover(path);
  }
}
