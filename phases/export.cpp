// Phases 1 and 2: write the patches into the patched directory, then make
// sure every installed file to be patched is the revision its patch expects.
#include <cstdint>
#include <cstdio>

#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/files.h"
#include "platform/os2.h"
#include "zpf/zpf.h"

int ExportPatches(const char* installDir, const char* workDir) {
  LogPrintf("Exporting file patches....\n");
  int goOn = 1;
  for (int position = 0; position < FILE_CATALOGUE_SIZE && goOn; ++position) {
    const CatalogueEntry& entry = FileCatalogue[position];
    LogPrintf("\tExporting patch for file %s....", entry.Name);
    char patchPath[CCH_MAXPATH];
    if (!PatchFilePath(patchPath, workDir, entry.Name)) {
      ReportPathTooLong(workDir, entry.Name);
      return 0;
    }

    int missing = 0;
    goOn = ExportResource(entry.ResourceId, patchPath, &missing);
    if (goOn) {
      LogPrintf("OK\n");
    } else if (missing) {
      LogPrintf("no patch necessary\n");
      goOn = 1;
      DropCatalogueEntry(installDir, workDir, position);
    } else {
      LogPrintf("I/O error occurred\n");
    }
  }
  return goOn;
}

uint32_t CrcOfFileRead(const char* path) {
  // One buffer for every file: its pages are fresh only once.
  static uint8_t piece[1 << 20];
  FILE* file = PlatformOpenFile(path, "rb");
  if (file == nullptr) return 0;
  (void)setvbuf(file, nullptr, _IONBF, 0);  // straight into the piece; a refusal only costs a copy
  uint32_t crc = 0;
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, file)) > 0) crc = CrcOfBuffer(piece, got, crc);
  (void)fclose(file);  // only read
  return crc;
}

namespace {

void ReportWrongRevision(const char* name) {
  LogPrintf("difference error occurred\n");
  LogPrintf("\a\n\nAn unrecoverable error occurred.\n\n");
  LogPrintf("The file '%s' is not the proper revision.\n", name);
  LogPrintf("The proper version of Vintrel Professional is not installed to apply this mendra.\n\n");
  LogPrintf(
      "If you have previously applied any private fixes for Vintrel Professional,\n"
      "you must restore the previous versions of files before proceeding.\n\n");
}

}  // namespace

int CheckFileVersions(const char* installDir, const char* workDir) {
  LogPrintf("Checking file versions....\n");
  ZPF_HEADINFO header;
  for (int position = 0; position < FILE_CATALOGUE_SIZE; ++position) {
    const CatalogueEntry& entry = FileCatalogue[position];
    if (entry.ResourceId == 0) {
      LogPrintf("\tChecking %s....no patch necessary\n", entry.Name);
      continue;
    }
    LogPrintf("\tChecking %s....", entry.Name);
    char installedPath[CCH_MAXPATH];
    char patchPath[CCH_MAXPATH];
    if (!JoinedPath(installedPath, installDir, entry.Name)) {
      ReportPathTooLong(installDir, entry.Name);
      return 0;
    }
    if (!PatchFilePath(patchPath, workDir, entry.Name)) {
      ReportPathTooLong(workDir, entry.Name);
      return 0;
    }

    // Fixed order: the patch header, then presence, then the checksum.
    ZPF_STATUS read = ZPF_ReadHead(patchPath, &header);
    if (read != 1) {
      LogPrintf("read error occurred\n");
      LogPrintf("\nError, ZPF_ReadHead() %d, %s, error '%s'\n", read, patchPath, ZPF_LastErrorText());
      return 0;
    }
    if (!PlatformPathExists(installedPath)) {
      LogPrintf("file not processed\n");
      DropCatalogueEntry(installDir, workDir, position);
      continue;
    }
    // A pipe or a device would never give its end: only a file is read.
    if (!PlatformIsFileToRead(installedPath)) {
      LogPrintf("not a file\n");
      LogPrintf("\nError.  %s is not a regular file; this mendra reads no folder, pipe or device.\n",
                installedPath);
      return 0;
    }
    if (CrcOfFileRead(installedPath) != header.oldCrc) {
      ReportWrongRevision(entry.Name);
      return 0;
    }
    LogPrintf("OK\n");
  }
  return 1;
}
