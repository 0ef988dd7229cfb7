// Phase 4: rebuild each changed file from its backup copy and its patch into
// the patched directory. The installation is not touched. The staged
// results are flushed later, all at once (FlushWorkFiles).
#include <cstdint>

#include "driver/log.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "phases/progress.h"
#include "platform/files.h"
#include "platform/os2.h"
#include "zpf/zpf.h"

namespace {

constexpr uint32_t LARGEST_INTERVAL = INT16_MAX;

uint32_t relayStride = 1;
uint32_t relayCalls = 0;

void RelayProgress(void) {
  if (relayCalls++ % relayStride == 0) ProgressDot();
}

}  // namespace

ProgressPlan PlanProgress(uint32_t blockCount) {
  uint32_t interval = blockCount / 10 + 1;
  if (interval <= LARGEST_INTERVAL) return {static_cast<int16_t>(interval), 1};
  // Reports come at multiples of 32767 blocks; every stride-th one is at a
  // multiple of stride * 32767 >= interval, which keeps the count at ten.
  uint32_t stride = (interval + LARGEST_INTERVAL - 1) / LARGEST_INTERVAL;
  return {static_cast<int16_t>(LARGEST_INTERVAL), stride};
}

void RegisterProgress(const ProgressPlan& plan) {
  if (plan.stride <= 1) {
    ZPF_SetCallback(ProgressDot, plan.interval);
    return;
  }
  relayStride = plan.stride;
  relayCalls = 0;
  ZPF_SetCallback(RelayProgress, plan.interval);
}

namespace {

// 1 when the entry is done (patched or already the new revision), else 0.
int PatchEntry(const char* workDir, const char* name) {
  LogPrintf("\tPatching %s....", name);
  char patchPath[CCH_MAXPATH];
  char oldPath[CCH_MAXPATH];
  char newPath[CCH_MAXPATH];
  if (!PatchFilePath(patchPath, workDir, name) || !JoinedPath(oldPath, workDir, name) ||
      !StagedPath(newPath, workDir, name)) {
    ReportPathTooLong(workDir, name);
    return 0;
  }

  ZPF_HEADINFO header;
  ZPF_STATUS read = ZPF_ReadHead(patchPath, &header);
  if (read != 1) {
    LogPrintf("read error occurred\n");
    LogPrintf(
        "\nFatal Error.  Read patch error information:\n\tError code: %d\n\tFile: %s\n\tError text: %s\n\n",
        read, patchPath, ZPF_LastErrorText());
    return 0;
  }
  RegisterProgress(PlanProgress(header.blockCount));

  // A link planted at the staged name goes (its target stays as it is), so
  // that the engine creates a file of its own there.
  DeleteLeftover(newPath);
  ZPF_STATUS status = ZPF_Patch(patchPath, oldPath, newPath);
  if (status != ZPF_OK && status != ZPF_ALREADY_PATCHED) {
    LogPrintf("patch error occurred\n");
    LogPrintf(
        "\nFatal Error.  Patch file error information:\n\tError code: %d\n\tFile: %s\n\tError text: %s\n\n",
        status, patchPath, ZPF_LastErrorText());
    return 0;
  }
  // Its bytes go to the disk while the next file is patched: the barrier
  // before the installation then waits for less.
  if (status == ZPF_OK) PlatformStartWriteBack(newPath);
  LogPrintf(status == ZPF_OK ? "OK\n" : "fix already applied!\n");
  return 1;
}

}  // namespace

int PatchFiles(const char* /*installDir*/, const char* workDir) {
  LogPrintf("Patching files....\n");
  for (const CatalogueEntry& entry : FileCatalogue) {
    if (entry.ResourceId == 0) {
      LogPrintf("\tPatching %s....no patch necessary\n", entry.Name);
      continue;
    }
    if (!PatchEntry(workDir, entry.Name)) return 0;
  }
  return 1;
}
