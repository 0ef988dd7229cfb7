// Making and removing the work directories of a run.
#pragma once

#include "platform/files.h"
#include "platform/os2.h"

// Creates "<base>\<subDir>" (or just <base> when subDir is null) and returns
// the system's return code: nonzero when it exists already or its parent is
// missing. A path that would not fit CCH_MAXPATH is refused with
// ERROR_FILENAME_EXCED_RANGE and nothing is created.
APIRET MakeWorkDir(const char* base, const char* subDir);

// Removes that directory the same way; a directory that still holds anything
// is left in place and a nonzero code comes back.
APIRET RemoveWorkDir(const char* base, const char* subDir);

// Pins "<base>\<subDir>" (or <base>) for the rest of the run: see
// PlatformPinFolder. workFolder is nonzero for a folder the run makes for
// itself, which no one else may write into.
PinResult PinWorkDir(const char* base, const char* subDir, int workFolder);
