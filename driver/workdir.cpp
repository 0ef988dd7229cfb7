#include "driver/workdir.h"

#include "driver/paths.h"
#include "platform/files.h"

namespace {

// No separator is added or removed beyond the one before subDir: a base that
// ends in a backslash gets a second one, as typed.
int ComposeWorkDir(char* path, const char* base, const char* subDir) {
  if (subDir == nullptr) return FormatPath(path, "%s", base);
  return FormatPath(path, "%s\\%s", base, subDir);
}

}  // namespace

APIRET MakeWorkDir(const char* base, const char* subDir) {
  char path[CCH_MAXPATH];
  if (!ComposeWorkDir(path, base, subDir)) return ERROR_FILENAME_EXCED_RANGE;
  return DosCreateDir(path, nullptr);
}

PinResult PinWorkDir(const char* base, const char* subDir, int workFolder) {
  char path[CCH_MAXPATH];
  if (!ComposeWorkDir(path, base, subDir)) return PIN_FAILED;
  return PlatformPinFolder(path, workFolder);
}

APIRET RemoveWorkDir(const char* base, const char* subDir) {
  char path[CCH_MAXPATH];
  if (!ComposeWorkDir(path, base, subDir)) return ERROR_FILENAME_EXCED_RANGE;
  return DosDeleteDir(path);
}
