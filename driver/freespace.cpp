#include "driver/freespace.h"

#include "driver/log.h"
#include "platform/os2.h"

namespace {

// 1 for A (or a) to 26 for Z; 0 when the character is no letter.
ULONG DriveNumberOf(char first) {
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first < 'A' || first > 'Z') return 0;
  return static_cast<ULONG>(first - 'A' + 1);
}

}  // namespace

int CheckFreeSpace(const char* installDir) {
  ULONG drive = DriveNumberOf(installDir[0]);
  if (drive == 0) return 0;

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
