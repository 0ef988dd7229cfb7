// Whether the drive of the installation directory has room for the update.
#pragma once

// Free space (in bytes) that a drive must exceed before the update may start.
constexpr double REQUIRED_FREE_BYTES = 5.0 * 1024 * 1024;

// 1 when the drive that holds the path has more than REQUIRED_FREE_BYTES
// free, else 0. A path that begins with a drive letter and a colon lies on
// that drive; any other path lies on the current drive. An empty path gives 0
// without a message; a drive that cannot be queried is reported through
// LogPrintf and gives 0.
int CheckFreeSpace(const char* installDir);
