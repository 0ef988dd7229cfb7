// Phases 5 and 6: put the staged results and the new scripts in place; and
// the clean-up of patch files and staged results afterwards.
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

  int missing = 0;
  if (!ExportResource(script.ResourceId, exported, &missing)) {
    LogPrintf("Fatal Error.  Could not export file %s to directory %s.\n", script.Name, workDir);
    return 0;
  }
  if (!PlatformPathExists(exported)) {
    LogPrintf("Fatal Error.  Could not find file %s in directory %s.\n", script.Name, workDir);
    return 0;
  }

  // The script backup holds the only copy of the installed text: a script
  // whose backup failed is left as it is rather than lost. Only a regular
  // file there can be that copy; a folder or a link is not one.
  char backup[CCH_MAXPATH];
  if (!JoinedPath(backup, workDir, script.Name)) {
    LogPrintf("\tUpdating file [%s]....", script.Name);
    ReportPathTooLong(workDir, script.Name);
    DeleteLeftover(exported);
    return 0;
  }
  if (PlatformPathExists(installed) && !PlatformIsRegularFile(backup)) {
    LogPrintf("\tUpdating file [%s]....I/O error occurred\n", script.Name);
    LogPrintf("Error.  No backup copy of %s in directory %s; the file was not replaced.\n", script.Name,
              workDir);
    DeleteLeftover(exported);
    return 0;
  }

  ClearLeftoverAttributes(installed);
  LogPrintf("\tUpdating file [%s]....", script.Name);
  APIRET replaced = NO_ERROR;
  int done = CopyOrReplace(exported, installed, &replaced) == NO_ERROR;
  if (!done) {
    LogPrintf("I/O error occurred\n");
    LogPrintf("Error.  Could not find copy or replace file %s.\n", script.Name);
  }
  DeleteLeftover(exported);
  return done;
}

}  // namespace

int InstallFiles(const char* installDir, const char* workDir) {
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

int InstallScripts(const char* installDir, const char* workDir) {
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

void DeletePatchedFiles(const char* /*installDir*/, const char* workDir) {
  char path[CCH_MAXPATH];
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (StagedPath(path, workDir, entry.Name)) DeleteLeftover(path);
  }
}
