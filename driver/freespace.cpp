#include "driver/freespace.h"

#include "driver/log.h"
#include "platform/os2.h"

namespace {

constexpr ULONG CURRENT_DRIVE = 0;

// 1 for "A:" (or "a:") to 26 for "Z:"; the current drive for a path without
// a drive letter, relative or not: that is where it lies.
ULONG DriveNumberOf(const char* path) {
  char first = path[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first < 'A' || first > 'Z' || path[1] != ':') return CURRENT_DRIVE;
  return static_cast<ULONG>(first - 'A' + 1);
}

}  // namespace

int CheckFreeSpace(const char* installDir) {
  if (installDir[0] == '\0') return 0;
  ULONG drive = DriveNumberOf(installDir);

  double freeBytes = 0;
  // A drive that is not ready must come back as a return code, not a pop-up.
  DosError(FERR_DISABLEHARDERR);
  FSALLOCATE allocation{};
  APIRET rc = DosQueryFSInfo(drive, FSIL_ALLOC, &allocation, sizeof allocation);
  if (rc != NO_ERROR) {
    LogPrintf("Error.  DosQueryFSInfo() returned error %ld for drive %ld\n", static_cast<long>(rc),
              static_cast<long>(drive));
  } else {
    // In floating point: large drives overflow 32 bits.
    freeBytes = static_cast<double>(allocation.cSectorUnit) * static_cast<double>(allocation.cUnitAvail) *
                static_cast<double>(allocation.cbSector);
  }
  DosError(FERR_ENABLEHARDERR);

  return freeBytes > REQUIRED_FREE_BYTES ? 1 : 0;
}
