#include "driver/freespace.h"

#include "driver/log.h"
#include "platform/files.h"
#include "platform/os2.h"

namespace {

// 1 for "A:" (or "a:") to 26 for "Z:"; 0 for a path without a drive letter.
ULONG DriveNumberOf(const char* path) {
  char first = path[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first < 'A' || first > 'Z' || path[1] != ':') return 0;
  return static_cast<ULONG>(first - 'A' + 1);
}

// In floating point: large drives overflow 32 bits.
double FreeBytesOf(const FSALLOCATE& allocation) {
  return static_cast<double>(allocation.cSectorUnit) * static_cast<double>(allocation.cUnitAvail) *
         static_cast<double>(allocation.cbSector);
}

// A path with a drive letter lies on that drive; any other (relative,
// rooted "\x" or network "\\server\share") lies wherever it is mapped, so
// the file system of the path itself is asked. One that cannot be asked
// gives no room, without a message.
double QueryFreeBytes(const char* installDir) {
  FSALLOCATE allocation{};
  ULONG drive = DriveNumberOf(installDir);
  if (drive == 0) {
    return PlatformQueryPathAllocation(installDir, &allocation) == NO_ERROR ? FreeBytesOf(allocation) : 0;
  }
  double freeBytes = 0;
  // A drive that is not ready must come back as a return code, not a pop-up.
  DosError(FERR_DISABLEHARDERR);
  APIRET rc = DosQueryFSInfo(drive, FSIL_ALLOC, &allocation, sizeof allocation);
  if (rc != NO_ERROR) {
    LogPrintf("Error.  DosQueryFSInfo() returned error %ld for drive %ld\n", static_cast<long>(rc),
              static_cast<long>(drive));
  } else {
    freeBytes = FreeBytesOf(allocation);
  }
  DosError(FERR_ENABLEHARDERR);
  return freeBytes;
}

}  // namespace

int CheckFreeSpace(const char* installDir, double neededBytes) {
  if (installDir[0] == '\0') return 0;
  double freeBytes = QueryFreeBytes(installDir);
  return freeBytes > REQUIRED_FREE_BYTES && freeBytes >= neededBytes ? 1 : 0;
}
