// The two fixed tables of the update package and the operations the phases
// share on them.
#pragma once

#include <cstdint>

#include "driver/level.h"

struct CatalogueEntry {
  int32_t ResourceId;  // 0: the entry needs no work
  const char* Name;    // relative to the installation directory: 8.3, or VNTBACK\8.3
};

constexpr int FILE_CATALOGUE_SIZE = 62;
constexpr int SCRIPT_CATALOGUE_SIZE = 6;

extern CatalogueEntry FileCatalogue[FILE_CATALOGUE_SIZE];
extern const CatalogueEntry ScriptCatalogue[SCRIPT_CATALOGUE_SIZE];

// The FileCatalogue identifiers for which the package carries a patch
// resource, ascending; every other FileCatalogue identifier has none.
constexpr int PATCH_RESOURCE_COUNT = 34;
extern const int32_t PatchResourceIds[PATCH_RESOURCE_COUNT];

// Gives every FileCatalogue entry its initial identifier again (a run drops
// entries in place; tests and repeated runs in one process start afresh).
void ResetFileCatalogue(void);

// Writes the resource of type 256 with the identifier to the target path.
// Returns 1 when the file holds the resource's bytes, else 0; *missing is set
// exactly when the resource does not exist.
int ExportResource(int32_t resourceId, const char* targetPath, int* missing);
// Clears read-only, hidden and system; keeps dates, times and other bits.
unsigned long ClearFileAttributes(const char* path);
// A file about to be replaced may be there or not, and may be read-only.
// These two clear the way and leave their result unlooked-at: the copy, patch
// or install that follows fails, and says so, when something is still in it.
void DeleteLeftover(const char* path);
void ClearLeftoverAttributes(const char* path);
// Marks FileCatalogue[position] as needing no work. Its backup copy
// "<workDir>\<Name>" may be the only copy left of an old revision: it is
// deleted only when the installed file "<installDir>\<Name>" holds the same
// bytes. Returns the result of the deletion (ERROR_ACCESS_DENIED when the
// copy is kept).
unsigned long DropCatalogueEntry(const char* installDir, const char* workDir, int position);

// 1 when copyPath is a regular file of our own (not a link) and holds the
// same bytes as otherPath, else 0 (also when either cannot be read).
int SameContent(const char* copyPath, const char* otherPath);

// The file-name part of a catalogue name, without directory and extension.
// Writes at most baseCap - 1 characters.
void BaseName(const char* name, char* base, int baseCap);

// The recovery script's name, in the installation directory; it is composed
// in the patched directory first.
#define RECOVERY_SCRIPT_NAME "MENDRA" LEVEL_NUMBER ".CMD"

// The paths every phase derives from a catalogue name, each into a buffer of
// CCH_MAXPATH. Each returns 1 when the path fits, else 0 (buffer empty).
// "<directory>\<name>": installed file, backup copy, installed script, script backup.
int JoinedPath(char* path, const char* directory, const char* name);
// "<work>\PATCHED\<name>": staged result, exported script.
int StagedPath(char* path, const char* workDir, const char* name);
// "<work>\PATCHED\<base name>.PAT": patch file.
int PatchFilePath(char* path, const char* workDir, const char* name);
// Ends an open progress line for a path that does not fit its buffer, and
// says which one; the phase then stops.
void ReportPathTooLong(const char* directory, const char* name);
