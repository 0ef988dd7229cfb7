// Private helpers of the OS/2 service layer: the pieces every service needs
// to turn OS/2 requests into host calls and host failures into OS/2 codes.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os2.h"

// Longest host path the layer composes (with its terminator).
constexpr size_t HOST_PATH_MAX = 4096;

// Maps an OS/2 path to a host path in a std::string. NO_ERROR or the code of
// Os2PathToHost.
APIRET MapPath(const char* os2Path, std::string* hostPath);

// The OS/2 code for a failed host call on hostPath. ENOENT is told apart:
// a missing last component is ERROR_FILE_NOT_FOUND, a missing or non-directory
// parent ERROR_PATH_NOT_FOUND.
APIRET Os2ErrorFromErrno(int err, const std::string& hostPath);

// The host folder of a drive letter, without trailing slashes ("" for "/").
// false when the drive is not mapped.
bool DriveFolder(char letter, std::string* folder);

// The folder part of a host path ("." when there is none).
std::string HostParent(const std::string& hostPath);

// mkstemp() template of the temporary that an atomic copy to hostTarget
// writes beside it: "<folder>/.<name>.XXXXXX", the name cut short to stay
// within a host name's limit, so that a copy cut off by a kill shows what it
// was and the next run can find it.
std::string CopyTemporaryTemplate(const std::string& hostTarget);

// FSALLOCATE for a file system of `blocks` blocks of blockSize bytes, of which
// blocksAvailable are free to the user.
void FillAllocation(unsigned long long blockSize, unsigned long long blocks,
                    unsigned long long blocksAvailable, FSALLOCATE* info);
