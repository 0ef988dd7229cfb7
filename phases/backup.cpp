// Phase 3: copy every catalogue file and script from the installation into
// the work directory. The copies are the OLD files of the patches and stay
// after the update.
#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"
#include "zpf/zpf.h"

namespace {

// 1 when the earlier copy at copyPath cannot be the old revision of the
// entry: its CRC-32 is not the one its patch starts from. Such a copy was
// cut short or garbled (a power loss before the work files were flushed);
// the patch would refuse it. 0 also when the patch cannot be read.
int IsNoOldRevision(const char* workDir, const char* name, const char* copyPath) {
  char patchPath[CCH_MAXPATH];
  ZPF_HEADINFO header;
  if (!PatchFilePath(patchPath, workDir, name) || ZPF_ReadHead(patchPath, &header) != 1) return 0;
  return CrcOfFile(copyPath) != header.oldCrc;
}

// Returns 0 only when a path does not fit; a failed copy is only reported.
// provenOld: the version check matched the installed file's CRC-32 to its
// patch's, so the installed file is the old revision itself.
int BackUpEntry(const char* installDir, const char* workDir, const char* name, bool provenOld) {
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
  // it is replaced only by the same bytes, or when it provably is no old
  // revision while the installed file provably is. The patch of an entry
  // whose copy is kept then finds the wrong OLD file and stops the update.
  bool replacing = false;
  if (PlatformIsRegularFile(target) && !SameContent(target, source)) {
    if (!provenOld || !IsNoOldRevision(workDir, name, target)) {
      LogPrintf(PlatformPathExists(source) ? "earlier copy kept\n" : "not found\n");
      return 1;
    }
    replacing = true;
  }
  // A read-only, hidden or system copy left by an earlier run must go first.
  ClearLeftoverAttributes(target);
  DeleteLeftover(target);
  APIRET copied = DosCopy(source, target, DCPY_EXISTING);
  if (copied == NO_ERROR) {
    LogPrintf(replacing ? "earlier copy replaced\n" : "OK\n");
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
// After the version check, a file catalogue entry that still carries its
// identifier has a patch and an installed file whose CRC-32 matched the
// patch's (the check stops the run otherwise): that installed file is proven
// old. An entry dropped (no patch, nothing installed) and a script (no
// checksum of its old text) are not.
int BackupFiles(const char* installDir, const char* workDir) {
  CopyDurabilityScope flushedLater(COPY_NOT_FLUSHED);
  LogPrintf("Backing up current files....\n");
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (!BackUpEntry(installDir, workDir, entry.Name, entry.ResourceId != 0)) return 0;
  }
  for (const CatalogueEntry& entry : ScriptCatalogue) {
    if (!BackUpEntry(installDir, workDir, entry.Name, false)) return 0;
  }
  return 1;
}
