// The end-to-end check of a packed utility.
#include "tools/pack/check.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "phases/catalogue.h"
#include "platform/files.h"
#include "platform/tool_host.h"
#include "tools/pack/package.h"
#include "tools/pack/trees.h"

namespace {

constexpr const char* kInstallFolder = "VINTREL";
constexpr size_t kConsoleLinesShown = 12;

void PrintConsoleTail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  size_t first = lines.size() > kConsoleLinesShown ? lines.size() - kConsoleLinesShown : 0;
  for (size_t i = first; i < lines.size(); ++i) std::fprintf(stderr, "  | %s\n", lines[i].c_str());
}

uint32_t WriteTime(const std::string& path) {
  uint32_t access = 0, write = 0;
  // An unreadable time stays 0 and shows as a mismatch with NEW's.
  (void)PlatformGetFileTimes(path.c_str(), &access, &write);
  return write;
}

// Compares one catalogue file of the updated copy with NEW. Returns the
// number of differences (0 or 1), printed.
int CompareFile(const char* name, const TreeIndex& oldTree, const TreeIndex& newTree, const TreeIndex& result,
                bool compareTime) {
  std::string key = CatalogueKey(name);
  auto expected = newTree.find(key), actual = result.find(key);
  if (expected == newTree.end()) {
    if (actual == result.end()) return 0;
    Fail(std::string("check: ") + name + " is in the updated copy, but not in NEW");
    return 1;
  }
  if (actual == result.end()) {
    Fail(std::string("check: ") + name + " is missing from the updated copy");
    return 1;
  }
  std::vector<uint8_t> want, got, old;
  std::string error;
  if (!ReadWholeFile(expected->second.hostPath, &want, &error) ||
      !ReadWholeFile(actual->second.hostPath, &got, &error)) {
    Fail(std::string("check: ") + name + ": " + error);
    return 1;
  }
  if (want != got) {
    Fail(std::string("check: ") + name + " differs from NEW ('" + expected->second.hostPath + "')");
    return 1;
  }
  auto before = oldTree.find(key);
  bool patched =
      before != oldTree.end() && ReadWholeFile(before->second.hostPath, &old, &error) && old != want;
  if (!compareTime || !patched) return 0;
  uint32_t wantTime = WriteTime(expected->second.hostPath), gotTime = WriteTime(actual->second.hostPath);
  if (wantTime == gotTime) return 0;
  Fail(std::string("check: ") + name + " carries the modification time " + std::to_string(gotTime) +
       ", NEW has " + std::to_string(wantTime) + " (seconds since 1970)");
  return 1;
}

}  // namespace

bool CheckUtility(const std::string& utility, const std::string& shown, const std::string& oldTree,
                  const std::string& newTree) {
  TreeIndex oldIndex, newIndex, resultIndex;
  if (!IndexTree(oldTree, "OLD", &oldIndex) || !IndexTree(newTree, "NEW", &newIndex)) return false;
  std::string scratch, error;
  if (!PlatformMakeTempFolder("mendra-check-", &scratch, &error)) {
    Fail("check: cannot create a scratch folder: " + error);
    return false;
  }
  PlatformRemoveOnInterrupt(scratch);
  const std::string install = scratch + "/" + kInstallFolder, console = scratch + "/console.txt";
  bool ok = PlatformCopyTree(oldTree, install, &error);
  if (!ok) Fail("check: cannot copy OLD '" + oldTree + "' to '" + install + "': " + error);
  int status =
      ok ? PlatformRunProgram({PlatformAbsolutePath(utility), "/U"},
                              {"OS2_DRIVE_V=" + scratch, std::string("LIBPATH=V:\\") + kInstallFolder,
                               "BEGINLIBPATH=", "ENDLIBPATH="},
                              scratch, console)
         : -1;
  if (ok && status != 0) {
    Fail("check: '" + shown + "' " +
         (status < 0 ? std::string("could not be started")
                     : "ended with exit status " + std::to_string(status)) +
         "; the end of its console:");
    PrintConsoleTail(console);
  }
  int differences = 0;
  if (ok && IndexTree(install, "updated", &resultIndex)) {
    for (const CatalogueEntry& entry : FileCatalogue)
      differences += CompareFile(entry.Name, oldIndex, newIndex, resultIndex, true);
    for (const CatalogueEntry& script : ScriptCatalogue)
      differences += CompareFile(script.Name, oldIndex, newIndex, resultIndex, false);
  } else {
    ok = false;
  }
  PlatformRemoveTree(scratch);
  PlatformKeepOnInterrupt(scratch);
  ok = ok && status == 0 && differences == 0;
  if (ok)
    std::printf("mendra-pack: check passed: '%s' turns a copy of OLD into NEW\n", shown.c_str());
  else if (differences > 0)
    Fail("check failed: " + std::to_string(differences) +
         (differences == 1 ? " file differs" : " files differ") + " from NEW");
  return ok;
}
