/*
 * Stands in for the phase operations and the package measurement. Each fake phase records its call
 * with the OwnModule value current at that moment and prints "[Name]" through LogPrintf. Some
 * fakes also write or delete a file under the work directory. Results come from a per-position
 * script, either set by ScriptFakePhases or read once from MENDRA_FAKE_PHASES when the first
 * result is asked for. The script, the call list and the package answer are file-level state
 * shared by all fakes until ResetFakePhases clears them.
 */
#include "tests/driver/fake_phases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/level.h"
#include "driver/log.h"
#include "driver/paths.h"
#include "phases/phases.h"
#include "platform/files.h"

namespace {

// The six phases, then WriteRecoveryScript, ExportScripts, FlushWorkFiles
// and FlushInstalledFolders.
constexpr int SCRIPTED_COUNT = 10;
// Positions 0 to 5 are the six phases in run order; these four name the script slots that follow
// them.
constexpr int RECOVERY_SCRIPT_POSITION = 6;
constexpr int EXPORT_SCRIPTS_POSITION = 7;
constexpr int FLUSH_WORK_POSITION = 8;
constexpr int FLUSH_INSTALLED_POSITION = 9;

std::vector<int> script;
// False means MENDRA_FAKE_PHASES is read when the next result is asked for; once true, the
// environment is no longer consulted.
bool scripted = false;
std::vector<FakePhaseCall> calls;
// One patch and zero bytes is what MeasurePackage reports until ScriptFakePackage changes it.
PackageNeeds package = {1, 0};

// Each character '0' fails its slot and any other character succeeds; slots past the end of the
// string stay 1, and characters after the tenth are ignored. For example, "111101" fails only
// InstallFiles, at position 4.
int ScriptedResult(int position) {
  if (!scripted) {
    const char* fromEnvironment = getenv("MENDRA_FAKE_PHASES");
    script.assign(SCRIPTED_COUNT, 1);
    for (int i = 0; fromEnvironment != nullptr && i < SCRIPTED_COUNT && fromEnvironment[i] != '\0'; ++i) {
      script[i] = fromEnvironment[i] == '0' ? 0 : 1;
    }
    scripted = true;
  }
  // A vector from ScriptFakePhases that is shorter than SCRIPTED_COUNT leaves the later positions
  // succeeding.
  return position < static_cast<int>(script.size()) ? script[position] : 1;
}

// OwnModule is copied at call time, so tests see which module handle was set when each phase ran.
void Record(const char* name, const char* installDir, const char* workDir) {
  calls.push_back({name, installDir, workDir, OwnModule});
  LogPrintf("[%s]\n", name);
}

// If FormatPath refuses the path or the folder is missing, no file is written and nothing is
// reported.
void WriteFile(const char* format, const char* workDir) {
  char path[CCH_MAXPATH];
  if (!FormatPath(path, format, workDir)) return;
  FILE* file = PlatformOpenFile(path, "wb");
  if (file == nullptr) return;
  fputs("fake", file);
  (void)fclose(file);  // the tests check the file's presence, not its content
}

void DeleteFile(const char* format, const char* workDir) {
  char path[CCH_MAXPATH];
  if (FormatPath(path, format, workDir)) (void)DosDelete(path);  // the file may not be there
}

// Recording comes first and the leaves file is written before the result is looked up, so a phase
// scripted to fail still shows up in the call list, the log and on disk.
int Phase(int position, const char* name, const char* installDir, const char* workDir, const char* leaves) {
  Record(name, installDir, workDir);
  // A failing phase has done part of its work too.
  if (leaves != nullptr) WriteFile(leaves, workDir);
  return ScriptedResult(position);
}

}  // namespace

// Marking the script as set keeps MENDRA_FAKE_PHASES unread until ResetFakePhases.
void ScriptFakePhases(const std::vector<int>& results) {
  script = results;
  scripted = true;
}

const std::vector<FakePhaseCall>& FakePhaseCalls(void) { return calls; }

void ScriptFakePackage(int patchCount, double bytes) { package = {patchCount, bytes}; }

// Clearing scripted makes the next result read MENDRA_FAKE_PHASES again.
void ResetFakePhases(void) {
  script.clear();
  scripted = false;
  calls.clear();
  package = {1, 0};
}

// Not recorded: it runs before the log path is set, and prints nothing.
void MeasurePackage(const char* /*installDir*/, PackageNeeds* needs) { *needs = package; }

int ExportPatches(const char* installDir, const char* workDir) {
  return Phase(0, "ExportPatches", installDir, workDir, "%s\\PATCHED\\FAKE.PAT");
}
int CheckFileVersions(const char* installDir, const char* workDir) {
  return Phase(1, "CheckFileVersions", installDir, workDir, nullptr);
}
int BackupFiles(const char* installDir, const char* workDir) {
  return Phase(2, "BackupFiles", installDir, workDir, "%s\\VNTBACK\\FAKE.DLL");
}
int PatchFiles(const char* installDir, const char* workDir) {
  return Phase(3, "PatchFiles", installDir, workDir, "%s\\PATCHED\\VNTBACK\\FAKE.DLL");
}
int ExportScripts(const char* installDir, const char* workDir) {
  return Phase(EXPORT_SCRIPTS_POSITION, "ExportScripts", installDir, workDir, nullptr);
}
int FlushWorkFiles(const char* installDir, const char* workDir) {
  return Phase(FLUSH_WORK_POSITION, "FlushWorkFiles", installDir, workDir, nullptr);
}
int InstallFiles(const char* installDir, const char* workDir) {
  return Phase(4, "InstallFiles", installDir, workDir, nullptr);
}
int InstallScripts(const char* installDir, const char* workDir) {
  return Phase(5, "InstallScripts", installDir, workDir, nullptr);
}

int FlushInstalledFolders(const char* installDir, const char* workDir) {
  return Phase(FLUSH_INSTALLED_POSITION, "FlushInstalledFolders", installDir, workDir, nullptr);
}

// Silent and without effect here: what it removes is the platform's business.
void RemoveStaleCopies(const char* /*installDir*/, const char* /*workDir*/) {}

// Records the call but leaves no file; its result is script slot 6.
int WriteRecoveryScript(const char* installDir, const char* workDir) {
  Record("WriteRecoveryScript", installDir, workDir);
  return ScriptedResult(RECOVERY_SCRIPT_POSITION);
}
void DeleteRecoveryScript(const char* installDir, const char* workDir) {
  Record("DeleteRecoveryScript", installDir, workDir);
}
// Removes the file ExportPatches leaves; a missing file is ignored.
void DeletePatchFiles(const char* installDir, const char* workDir) {
  Record("DeletePatchFiles", installDir, workDir);
  DeleteFile("%s\\PATCHED\\FAKE.PAT", workDir);
}
void DeleteExportedScripts(const char* installDir, const char* workDir) {
  Record("DeleteExportedScripts", installDir, workDir);
}
// Removes the file PatchFiles leaves; the copy BackupFiles writes under VNTBACK is deleted by no
// fake.
void DeletePatchedFiles(const char* installDir, const char* workDir) {
  Record("DeletePatchedFiles", installDir, workDir);
  DeleteFile("%s\\PATCHED\\VNTBACK\\FAKE.DLL", workDir);
}
