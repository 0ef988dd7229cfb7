// Path rules of the catalogues and the small operations the phases share:
// resource export, attribute clearing and dropping an entry.
#include "phases/catalogue.h"

#include <cstdio>
#include <cstring>

#include "driver/level.h"
#include "driver/log.h"
#include "driver/paths.h"
#include "platform/files.h"
#include "platform/os2.h"

void BaseName(const char* name, char* base, int baseCap) {
  if (baseCap <= 0) return;
  const char* file = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') file = c + 1;
  }
  const char* dot = strrchr(file, '.');
  size_t length = dot != nullptr ? static_cast<size_t>(dot - file) : strlen(file);
  if (length > static_cast<size_t>(baseCap - 1)) length = static_cast<size_t>(baseCap - 1);
  memcpy(base, file, length);
  base[length] = '\0';
}

int JoinedPath(char* path, const char* directory, const char* name) {
  return FormatPath(path, "%s\\%s", directory, name);
}

int StagedPath(char* path, const char* workDir, const char* name) {
  return FormatPath(path, "%s\\" PATCHED_DIR_NAME "\\%s", workDir, name);
}

int PatchFilePath(char* path, const char* workDir, const char* name) {
  char base[CCH_MAXPATH];
  BaseName(name, base, sizeof base);
  return FormatPath(path, "%s\\" PATCHED_DIR_NAME "\\%s.PAT", workDir, base);
}

void ReportPathTooLong(const char* directory, const char* name) {
  LogPrintf("path too long\n\nFatal Error.  The path of %s in directory %s is longer than %d characters.\n",
            name, directory, static_cast<int>(CCH_MAXPATH) - 1);
}

namespace {

// Writes all bytes and closes; 0 when either fails, so that a short file is
// never taken for a complete one.
int WriteWholeFile(FILE* file, const void* data, ULONG size) {
  size_t written = size == 0 ? 0 : fwrite(data, 1, size, file);
  int closed = fclose(file);
  return written == size && closed == 0;
}

}  // namespace

int ExportResource(int32_t resourceId, const char* targetPath, int* missing) {
  *missing = 0;
  ULONG id = static_cast<ULONG>(resourceId);
  ULONG size = 0;
  APIRET rc = DosQueryResourceSize(OwnModule, RESOURCE_TYPE, id, &size);
  if (rc == ERROR_INVALID_RESOURCE) {
    *missing = 1;
    return 0;
  }
  // Any other failure (a package that cannot be read or is damaged) must not
  // pass for a file that needs no patch.
  PVOID data = nullptr;
  if (rc != NO_ERROR || DosGetResource(OwnModule, RESOURCE_TYPE, id, &data) != NO_ERROR) {
    LogPrintf("\nFatal error.  Can't get resource %ld for export.\n", static_cast<long>(resourceId));
    return 0;
  }

  int result = 0;
  FILE* target = PlatformOpenFile(targetPath, "wb");
  if (target != nullptr) {
    result = WriteWholeFile(target, data, size);
    if (!result) DeleteLeftover(targetPath);  // no partial patch or script is left behind
  }
  if (!result) LogPrintf("\nFatal error.  Can't open '%s' for writing.\n", targetPath);
  DosFreeResource(data);
  return result;
}

unsigned long ClearFileAttributes(const char* path) {
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  // A path that cannot be queried cannot be set either: the result below says so.
  (void)DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status);
  status.attrFile &= ~(FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM);
  return DosSetPathInfo(path, FIL_STANDARD, &status, sizeof status, 0);
}

void DeleteLeftover(const char* path) { (void)DosDelete(path); }

void ClearLeftoverAttributes(const char* path) { (void)ClearFileAttributes(path); }

namespace {

constexpr size_t COMPARE_CHUNK = 64 * 1024;

int SameStreamContent(FILE* a, FILE* b) {
  static unsigned char bufferA[COMPARE_CHUNK];
  static unsigned char bufferB[COMPARE_CHUNK];
  for (;;) {
    size_t readA = fread(bufferA, 1, sizeof bufferA, a);
    size_t readB = fread(bufferB, 1, sizeof bufferB, b);
    if (readA != readB || memcmp(bufferA, bufferB, readA) != 0) return 0;
    if (readA < sizeof bufferA) return !ferror(a) && !ferror(b);
  }
}

}  // namespace

int SameContent(const char* copyPath, const char* otherPath) {
  if (!PlatformIsRegularFile(copyPath)) return 0;
  FILE* copy = PlatformOpenFile(copyPath, "rb");
  if (copy == nullptr) return 0;
  FILE* other = PlatformOpenFile(otherPath, "rb");
  int same = other != nullptr && SameStreamContent(copy, other);
  if (other != nullptr) (void)fclose(other);  // read only: nothing to lose on close
  (void)fclose(copy);
  return same;
}

unsigned long DropCatalogueEntry(const char* installDir, const char* workDir, int position) {
  FileCatalogue[position].ResourceId = 0;
  char backup[CCH_MAXPATH];
  char installed[CCH_MAXPATH];
  if (!JoinedPath(backup, workDir, FileCatalogue[position].Name) ||
      !JoinedPath(installed, installDir, FileCatalogue[position].Name)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (!SameContent(backup, installed)) return ERROR_ACCESS_DENIED;
  return DosDelete(backup);
}
