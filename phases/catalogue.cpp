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

constexpr ULONG EXPORT_BUFFER_SIZE = 64 * 1024;

enum class Copied { Whole, ResourceDamaged, WriteFailed };

// Decompresses the resource piece by piece into the open target and closes
// it. Whole only when every byte was written and the resource proved itself
// at its end.
Copied CopyResource(HRESOURCE resource, FILE* target) {
  static uint8_t buffer[EXPORT_BUFFER_SIZE];
  Copied result = Copied::Whole;
  for (;;) {
    ULONG got = 0;
    if (PlatformReadResource(resource, buffer, sizeof buffer, &got) != NO_ERROR) {
      result = Copied::ResourceDamaged;
      break;
    }
    if (got == 0) break;
    if (fwrite(buffer, 1, got, target) != got) {
      result = Copied::WriteFailed;
      break;
    }
  }
  if (fclose(target) != 0 && result == Copied::Whole) result = Copied::WriteFailed;
  return result;
}

void ReportCannotGet(int32_t resourceId) {
  LogPrintf("\nFatal error.  Can't get resource %ld for export.\n", static_cast<long>(resourceId));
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
  HRESOURCE resource = 0;
  if (rc != NO_ERROR || PlatformOpenResource(OwnModule, RESOURCE_TYPE, id, &resource) != NO_ERROR) {
    ReportCannotGet(resourceId);
    return 0;
  }

  FILE* target = PlatformOpenFile(targetPath, "wb");
  Copied copied = target != nullptr ? CopyResource(resource, target) : Copied::WriteFailed;
  PlatformCloseResource(resource);
  if (copied == Copied::Whole) return 1;
  // No partial or unproved patch or script is left behind.
  if (target != nullptr) DeleteLeftover(targetPath);
  if (copied == Copied::ResourceDamaged) {
    ReportCannotGet(resourceId);
  } else {
    LogPrintf("\nFatal error.  Can't open '%s' for writing.\n", targetPath);
  }
  return 0;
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
