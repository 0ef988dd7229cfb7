// Date and time, hard-error control and file-system information.
#include <sys/statvfs.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/os2.h"

APIRET DosGetDateTime(DATETIME* pdt) {
  if (pdt == nullptr) return ERROR_INVALID_PARAMETER;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);
  pdt->hours = static_cast<UCHAR>(local.tm_hour);
  pdt->minutes = static_cast<UCHAR>(local.tm_min);
  pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
  pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000);
  pdt->day = static_cast<UCHAR>(local.tm_mday);
  pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
  pdt->year = static_cast<USHORT>(local.tm_year + 1900);
  pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);  // minutes west of UTC
  pdt->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}

// The host raises no hard-error pop-ups; a drive that is not ready already
// comes back as an error code.
APIRET DosError(ULONG error) { return error <= 3 ? NO_ERROR : ERROR_INVALID_PARAMETER; }

// Bytes per sector and sectors per unit are chosen so that the counts of
// units fit 32 bits. Counts are rounded down, so the product never claims
// more than the user may write.
void FillAllocation(unsigned long long blockSize, unsigned long long blocks,
                    unsigned long long blocksAvailable, FSALLOCATE* info) {
  if (blockSize == 0) blockSize = 512;
  unsigned long long sector = 512;
  unsigned long long sectorsPerUnit = blockSize / 512;
  if (blockSize % 512 != 0 || sectorsPerUnit == 0) {
    sector = blockSize <= 0xFFFF ? blockSize : 1;
    sectorsPerUnit = blockSize / sector;
  }
  unsigned long long units = blocks;
  unsigned long long available = blocksAvailable;
  while ((units > 0xFFFFFFFFull || available > 0xFFFFFFFFull) && sectorsPerUnit <= 0x7FFFFFFFull) {
    units /= 2;
    available /= 2;
    sectorsPerUnit *= 2;
  }
  info->idFileSystem = 0;
  info->cSectorUnit = static_cast<ULONG>(sectorsPerUnit);
  info->cUnit = units > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(units);
  info->cUnitAvail = available > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(available);
  info->cbSector = static_cast<USHORT>(sector);
}

APIRET DosQueryFSInfo(ULONG ulDrive, ULONG ulInfoLevel, PVOID pBuf, ULONG cbBuf) {
  std::string folder;
  if (ulDrive == 0) {
    folder = ".";  // the current drive: the current folder
  } else if (ulDrive > 26 || !DriveFolder(static_cast<char>('A' + ulDrive - 1), &folder)) {
    return ERROR_INVALID_DRIVE;
  }
  if (folder.empty()) folder = "/";
  if (ulInfoLevel != FSIL_ALLOC) return ERROR_INVALID_LEVEL;
  if (pBuf == nullptr) return ERROR_INVALID_PARAMETER;
  if (cbBuf < sizeof(FSALLOCATE)) return ERROR_BUFFER_OVERFLOW;

  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) {
    // A mapped folder that is not there is a drive without a medium.
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_NOT_READY;
    return Os2ErrorFromErrno(errno, folder);
  }
  FSALLOCATE info = {};
  FillAllocation(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize, vfs.f_blocks, vfs.f_bavail, &info);
  std::memcpy(pBuf, &info, sizeof info);
  return NO_ERROR;
}

APIRET PlatformQueryPathAllocation(const char* os2Path, FSALLOCATE* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  std::string hostPath;
  APIRET rc = MapPath(os2Path, &hostPath);
  if (rc != NO_ERROR) return rc;
  struct statvfs vfs;
  if (statvfs(hostPath.c_str(), &vfs) != 0) return Os2ErrorFromErrno(errno, hostPath);
  FillAllocation(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize, vfs.f_blocks, vfs.f_bavail, info);
  return NO_ERROR;
}
