// Making and removing the work directories of a run.
#pragma once

#include "platform/os2.h"

// Creates "<base>\<subDir>" (or just <base> when subDir is null) and returns
// the system's return code: nonzero when it exists already or its parent is
// missing. A path that would not fit CCH_MAXPATH is refused with
// ERROR_FILENAME_EXCED_RANGE and nothing is created.
APIRET MakeWorkDir(const char* base, const char* subDir);

// Removes that directory the same way; a directory that still holds anything
// is left in place and a nonzero code comes back.
APIRET RemoveWorkDir(const char* base, const char* subDir);

// 1 when "<base>\<subDir>" (or <base>) is a symbolic link, else 0.
int WorkDirIsLink(const char* base, const char* subDir);
