// Test doubles of the phases, the outcome operations and the measure of the
// package, linked in place of mendra_phases. Each phase returns its scripted result and, whether
// it succeeds or fails part-way, leaves the file a real phase would leave, so
// that the driver's removal of empty directories can be watched:
//   ExportPatches  -> <work>\PATCHED\FAKE.PAT      (deleted by DeletePatchFiles)
//   BackupFiles    -> <work>\VNTBACK\FAKE.DLL      (stays: the backup copy)
//   PatchFiles     -> <work>\PATCHED\VNTBACK\FAKE.DLL (deleted by DeletePatchedFiles)
// Every call is recorded, and logged as "[Name]\n" through LogPrintf.
#pragma once

#include <string>
#include <vector>

#include "phases/phases.h"
#include "platform/os2.h"

struct FakePhaseCall {
  std::string name;
  std::string installDir;
  std::string workDir;
  HMODULE ownModule;  // OwnModule as the phase saw it
};

// Results of the six phases in run order, then of WriteRecoveryScript,
// ExportScripts, FlushWorkFiles and FlushInstalledFolders; all 1 unless
// scripted. When no script is set, the
// environment variable MENDRA_FAKE_PHASES ("111011") gives it, so a separate
// test executable can be scripted too.
void ScriptFakePhases(const std::vector<int>& results);
// What MeasurePackage reports: one patch and no bytes needed unless scripted.
void ScriptFakePackage(int patchCount, double bytes);
const std::vector<FakePhaseCall>& FakePhaseCalls(void);
void ResetFakePhases(void);
