// Temporaries of atomic copies that an earlier run left behind when it was
// cut off (a kill, a crash): removed before the phases write anything, and
// only ours, so that they never pile up.
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

typedef int (*PathOf)(char* path, const char* directory, const char* name);

// The places of one catalogue name that a run writes.
void RemoveAround(const char* installDir, const char* workDir, const char* name) {
  const struct {
    PathOf compose;
    const char* directory;
  } places[] = {
      {JoinedPath, installDir},  // installed file or script
      {JoinedPath, workDir},     // backup copy
      {StagedPath, workDir},     // staged result or exported script
  };
  char path[CCH_MAXPATH];
  for (const auto& place : places) {
    if (place.compose(path, place.directory, name)) PlatformRemoveCopyLeftovers(installDir, path);
  }
}

}  // namespace

void RemoveStaleCopies(const char* installDir, const char* workDir) {
  for (const CatalogueEntry& entry : FileCatalogue) RemoveAround(installDir, workDir, entry.Name);
  for (const CatalogueEntry& script : ScriptCatalogue) RemoveAround(installDir, workDir, script.Name);
  RemoveAround(installDir, workDir, RECOVERY_SCRIPT_NAME);  // put in place by a copy too
}
