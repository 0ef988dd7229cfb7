// Phase 3: copy every catalogue file and script from the installation into
// the work directory. The copies are the OLD files of the patches and stay
// after the update.
#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// Returns 0 only when a path does not fit; a failed copy is only reported.
int BackUpEntry(const char* installDir, const char* workDir, const char* name) {
  LogPrintf("\tBacking up %s....", name);
  char source[CCH_MAXPATH];
  char target[CCH_MAXPATH];
  if (!JoinedPath(source, installDir, name)) {
    ReportPathTooLong(installDir, name);
    return 0;
  }
  if (!JoinedPath(target, workDir, name)) {
    ReportPathTooLong(workDir, name);
    return 0;
  }

  // A copy left by an earlier run may be the only copy of an old revision:
  // it is replaced only by the same bytes. The patch of an entry whose copy
  // is kept then finds the wrong OLD file and stops the update.
  if (PlatformIsRegularFile(target) && !SameContent(target, source)) {
    LogPrintf(PlatformPathExists(source) ? "earlier copy kept\n" : "not found\n");
    return 1;
  }
  // A read-only, hidden or system copy left by an earlier run must go first.
  ClearLeftoverAttributes(target);
  DeleteLeftover(target);
  APIRET copied = DosCopy(source, target, DCPY_EXISTING);
  if (copied == NO_ERROR) {
    LogPrintf("OK\n");
  } else if (copied == ERROR_FILE_NOT_FOUND) {
    LogPrintf("not found\n");
  } else {
    LogPrintf("failed\n");
  }
  return 1;
}

}  // namespace

// The copies are flushed later, all at once (FlushWorkFiles): nothing
// depends on them until the installation begins.
int BackupFiles(const char* installDir, const char* workDir) {
  CopyDurabilityScope flushedLater(COPY_NOT_FLUSHED);
  LogPrintf("Backing up current files....\n");
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (!BackUpEntry(installDir, workDir, entry.Name)) return 0;
  }
  for (const CatalogueEntry& entry : ScriptCatalogue) {
    if (!BackUpEntry(installDir, workDir, entry.Name)) return 0;
  }
  return 1;
}
