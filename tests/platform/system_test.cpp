// File-system information, date and time, hard-error control.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <ctime>

#include "platform/host.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

using SystemTest = TempDrive;

// Widening to 64 bits before multiplying keeps the product of the three 32-bit fields from
// wrapping.
unsigned long long FreeBytes(const FSALLOCATE& info) {
  return static_cast<unsigned long long>(info.cSectorUnit) * info.cUnitAvail * info.cbSector;
}

TEST_F(SystemTest, FreeSpaceOfAMappedDrive) {
  FSALLOCATE info = {};
  // Drive numbers count from 1 for A:, so T: is 20.
  ASSERT_EQ(DosQueryFSInfo('T' - 'A' + 1, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
  // f_bavail times f_frsize is the space open to unprivileged users, the figure the reported units
  // must come near.
  unsigned long long host = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  unsigned long long unit = static_cast<unsigned long long>(info.cSectorUnit) * info.cbSector;
  // The disk is shared with others, so allow for a little churn.
  EXPECT_NEAR(static_cast<double>(FreeBytes(info)), static_cast<double>(host), 64.0 * 1024 * 1024);
  EXPECT_GE(info.cUnit, info.cUnitAvail);
  EXPECT_GT(unit, 0u);
}

TEST_F(SystemTest, FreeSpaceErrors) {
  unsetenv("OS2_DRIVE_Q");
  // Q: is unmapped and 27 lies past Z:, both ERROR_INVALID_DRIVE; R: maps to a folder that does
  // not exist, which gives ERROR_NOT_READY.
  setenv("OS2_DRIVE_R", (root_ + "/not-there").c_str(), 1);
  struct Guarded {
    FSALLOCATE info;
    unsigned char guard[4];
  } buffer;
  // Four guard bytes set to 0xCD follow the 20-byte record; no case, failing or not, may reach
  // them.
  std::memset(&buffer, 0xCD, sizeof buffer);
  const struct {
    ULONG drive;
    ULONG level;
    ULONG size;
    APIRET rc;
  } cases[] = {
      {'Q' - 'A' + 1, FSIL_ALLOC, sizeof(FSALLOCATE), ERROR_INVALID_DRIVE},
      {27, FSIL_ALLOC, sizeof(FSALLOCATE), ERROR_INVALID_DRIVE},
      {'R' - 'A' + 1, FSIL_ALLOC, sizeof(FSALLOCATE), ERROR_NOT_READY},
      {'T' - 'A' + 1, 2, sizeof(FSALLOCATE), ERROR_INVALID_LEVEL},
      {'T' - 'A' + 1, FSIL_ALLOC, 18, ERROR_BUFFER_OVERFLOW},
      {'T' - 'A' + 1, FSIL_ALLOC, sizeof(FSALLOCATE), NO_ERROR},
      {0, FSIL_ALLOC, sizeof(FSALLOCATE), NO_ERROR},  // the current drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    EXPECT_EQ(DosQueryFSInfo(c.drive, c.level, &buffer.info, c.size), c.rc);
  }
  EXPECT_EQ(sizeof(FSALLOCATE), 20u);
  for (unsigned char byte : buffer.guard) EXPECT_EQ(byte, 0xCD);
  unsetenv("OS2_DRIVE_R");
}

// Large drives must not wrap the 32-bit unit counts; the product never
// claims more than there is, and loses less than one unit.
TEST(FreeSpaceUnits, LargeDrivesFitWithoutOverflow) {
  const struct {
    unsigned long long blockSize;
    unsigned long long blocks;
    unsigned long long available;
  } cases[] = {
      {4096, 1000, 10},                          // small: exact
      {512, 0xFFFFFFFFull, 0xFFFFFFFFull},       // just fits
      {4096, 1ull << 40, (1ull << 40) - 12345},  // 4 PiB
      {4096, 3000000000ull, 2999999999ull},      // 11 TiB, an odd count
      {1024, 1ull << 50, 7},
      {131072, 1ull << 36, 1ull << 35},  // large blocks
      {1000, 5000, 4000},                // block not a multiple of 512
      {0, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    FSALLOCATE info = {};
    FillAllocation(c.blockSize, c.blocks, c.available, &info);
    // A block size of 0 is taken as 512 when the true free bytes are worked out.
    unsigned long long blockSize = c.blockSize == 0 ? 512 : c.blockSize;
    unsigned long long truth = c.available * blockSize;
    unsigned long long unit = static_cast<unsigned long long>(info.cSectorUnit) * info.cbSector;
    // The reported bytes may fall short of the true count, by less than one unit, but never exceed
    // it.
    EXPECT_LE(FreeBytes(info), truth);
    EXPECT_LT(truth - FreeBytes(info), unit);
    EXPECT_GT(info.cbSector, 0u);
  }
}

// The fields, read back as local time, fall between two clock readings.
TEST(DateTime, LocalTimeWithHundredths) {
  struct timespec before;
  struct timespec after;
  DATETIME now = {};
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(DosGetDateTime(&now), NO_ERROR);
  clock_gettime(CLOCK_REALTIME, &after);

  struct tm local = {};
  local.tm_year = now.year - 1900;
  local.tm_mon = now.month - 1;
  local.tm_mday = now.day;
  local.tm_hour = now.hours;
  local.tm_min = now.minutes;
  local.tm_sec = now.seconds;
  local.tm_isdst = -1;
  // Hundredths are added as a fraction of the whole seconds mktime gives back from the local
  // fields.
  double stamp = static_cast<double>(mktime(&local)) + now.hundredths / 100.0;
  // The lower bound allows 0.01 s because the hundredths truncate the moment of the call.
  EXPECT_GE(stamp, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 0.01);
  EXPECT_LE(stamp, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9);
  // mktime fills tm_wday with 0 for Sunday, the count the weekday field must match.
  EXPECT_EQ(now.weekday, local.tm_wday);
  EXPECT_LT(now.hundredths, 100);
  EXPECT_EQ(DosGetDateTime(nullptr), ERROR_INVALID_PARAMETER);
}

TEST(HardErrors, AcceptedWithoutEffect) {
  // Both settings return NO_ERROR and change nothing the test can see.
  EXPECT_EQ(DosError(FERR_DISABLEHARDERR), NO_ERROR);
  EXPECT_EQ(DosError(FERR_ENABLEHARDERR), NO_ERROR);
}

}  // namespace
