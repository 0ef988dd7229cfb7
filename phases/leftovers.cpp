// Temporaries of atomic copies that an earlier run left behind when it was
// cut off (a kill, a crash): removed before the phases write anything, and
// only ours, so that they never pile up.
#include <string>
#include <vector>

#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

typedef int (*PathOf)(char* path, const char* directory, const char* name);

// The places of one name that a run writes.
void AddPlaces(std::vector<std::string>* targets, const char* installDir, const char* workDir,
               const char* name) {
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
    if (place.compose(path, place.directory, name)) targets->emplace_back(path);
  }
}

}  // namespace

void RemoveStaleCopies(const char* installDir, const char* workDir) {
  // All at once, so that each folder is read once rather than once a name.
  std::vector<std::string> targets;
  for (const CatalogueEntry& entry : FileCatalogue) AddPlaces(&targets, installDir, workDir, entry.Name);
  for (const CatalogueEntry& script : ScriptCatalogue) AddPlaces(&targets, installDir, workDir, script.Name);
  AddPlaces(&targets, installDir, workDir, RECOVERY_SCRIPT_NAME);  // put in place by a copy too
  std::vector<const char*> list;
  list.reserve(targets.size());
  for (const std::string& target : targets) list.push_back(target.c_str());
  PlatformRemoveCopyLeftoversOf(installDir, list.data(), list.size());
}
