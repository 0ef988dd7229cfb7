// Whether the drive of the installation directory has room for the update.
#pragma once

// Free space (in bytes) that a drive must exceed before the update may start.
constexpr double REQUIRED_FREE_BYTES = 5.0 * 1024 * 1024;

// 1 when the file system that holds the path has more than
// REQUIRED_FREE_BYTES free and at least neededBytes, else 0. A path that
// begins with a drive letter and a colon lies on that drive; the file system
// of any other path is asked where the path itself lies. An empty path, or
// one whose file system cannot be asked, gives 0 without a message; a drive
// that cannot be queried is reported through LogPrintf and gives 0.
int CheckFreeSpace(const char* installDir, double neededBytes);
