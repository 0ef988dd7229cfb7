// How much the update of one installation will write, measured from the
// package and the installed files before anything is written.
#include <algorithm>
#include <cstring>

#include "driver/level.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/os2.h"

namespace {

// Room for the log, the recovery script and the folders' own entries.
constexpr double SMALL_FILES_MARGIN = 1024.0 * 1024.0;

// Size of the installed file, 0 when there is none.
double InstalledSize(const char* installDir, const char* name) {
  char path[CCH_MAXPATH];
  FILESTATUS3 status{};
  if (!JoinedPath(path, installDir, name)) return 0;
  if (DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) != NO_ERROR) return 0;
  return (status.attrFile & FILE_DIRECTORY) != 0 ? 0 : static_cast<double>(status.cbFile);
}

// Size of the resource (0 when it cannot be read) and the size
// of the file it makes: a patch's newSize, a script's own size.
struct ResourceSizes {
  double resource = 0;
  double made = 0;
  bool present = false;
};

ResourceSizes SizesOf(int32_t id, bool isPatch) {
  ResourceSizes sizes;
  ULONG size = 0;
  APIRET rc = DosQueryResourceSize(OwnModule, RESOURCE_TYPE, static_cast<ULONG>(id), &size);
  if (rc == ERROR_INVALID_RESOURCE) return sizes;
  // A package that cannot be read still counts as one: the export says why.
  sizes.present = true;
  if (rc != NO_ERROR) return sizes;
  sizes.resource = size;
  sizes.made = size;
  if (!isPatch) return sizes;
  sizes.made = 0;  // a patch that cannot be read stops the update before it builds anything
  // Not proved here: this only sizes, and the export proves every resource
  // whole before anything is built from it.
  ULONG newSize = 0;
  if (PlatformQueryPatchNewSize(OwnModule, RESOURCE_TYPE, static_cast<ULONG>(id), &newSize) == NO_ERROR)
    sizes.made = newSize;
  return sizes;
}

// One catalogue file or script: its backup copy, its exported resource, the
// staged result a patch builds, and what the installed file grows by when
// the new one replaces it.
void AddEntry(PackageNeeds* needs, double* largest, const char* installDir, const CatalogueEntry& entry,
              bool isPatch) {
  double installed = InstalledSize(installDir, entry.Name);
  needs->bytes += installed;
  ResourceSizes sizes = SizesOf(entry.ResourceId, isPatch);
  if (!sizes.present) return;
  if (isPatch) ++needs->patchCount;
  // A script is installed from its exported copy; a patch builds a file.
  double staged = isPatch ? sizes.made : 0;
  needs->bytes += sizes.resource + staged + std::max(0.0, sizes.made - installed);
  *largest = std::max(*largest, sizes.made);
}

}  // namespace

void MeasurePackage(const char* installDir, PackageNeeds* needs) {
  needs->patchCount = 0;
  needs->bytes = 0;
  // A file replaced by an atomic copy is on disk twice until the rename.
  double largest = 0;
  for (const CatalogueEntry& entry : FileCatalogue) AddEntry(needs, &largest, installDir, entry, true);
  for (const CatalogueEntry& script : ScriptCatalogue) AddEntry(needs, &largest, installDir, script, false);
  needs->bytes += largest + SMALL_FILES_MARGIN;
}
