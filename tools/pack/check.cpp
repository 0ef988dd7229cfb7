// The end-to-end check of a packed utility.
#include "tools/pack/check.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/tool_host.h"
#include "tools/pack/package.h"
#include "tools/pack/trees.h"

namespace {

// The same name is used for the copy's subfolder and inside LIBPATH (V:\VINTREL), so the two must
// stay equal.
constexpr const char* kInstallFolder = "VINTREL";
constexpr size_t kConsoleLinesShown = 12;

void PrintConsoleTail(const std::string& path) {
  // If the console file cannot be opened, getline fails at once and nothing is printed.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The trailing CR of a CRLF line is dropped so that it does not reach the terminal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  size_t first = lines.size() > kConsoleLinesShown ? lines.size() - kConsoleLinesShown : 0;
  for (size_t i = first; i < lines.size(); ++i) std::fprintf(stderr, "  | %s\n", lines[i].c_str());
}

// A time as a date: "2026-03-02 10:15:00 UTC".
std::string DateOf(uint32_t seconds) {
  using namespace std::chrono;
  // The seconds are taken as a count from the Unix epoch in UTC. Flooring to days gives the date,
  // and the remainder gives the clock: 86461 gives "1970-01-02 00:01:01 UTC".
  sys_seconds when{std::chrono::seconds(seconds)};
  sys_days day = floor<days>(when);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> clock{when - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

// The step under way, on one line that the next step overwrites.
void ShowStep(const CheckDisplay& show, const std::string& step) {
  if (!show.progress) return;
  // "\r\033[K" returns the cursor to the start and erases the line; no newline is written, so the
  // next step draws over this one.
  std::fprintf(stderr, "\r\033[Kmendra-pack: check: %s", step.c_str());
  std::fflush(stderr);
}

void EndSteps(const CheckDisplay& show) {
  // Erases the progress line so that the following messages start on a clean line.
  if (show.progress) std::fputs("\r\033[K", stderr);
}

// A utility carries its package as a bundle at its end; anything else (a
// bare stub, another program) would run without one.
bool CarriesPackage(const std::string& utility, const std::string& shown) {
  std::vector<uint8_t> image;
  std::string error;
  // The whole utility is read into memory so that BundleOpen can look at its end.
  if (!ReadWholeFile(utility, &image, &error)) {
    Fail("check: cannot read '" + shown + "': " + error);
    return false;
  }
  BundleView view;
  switch (BundleOpen(image.data(), image.size(), &view)) {
    case BundleStatus::Ok:
      return true;
    case BundleStatus::Damaged:
      Fail("check: '" + shown + "' ends in a damaged resource bundle: it is no usable update");
      return false;
    case BundleStatus::NoBundle:
      break;
  }
  Fail("check: '" + shown + "' carries no update package: it is not a utility packed by mendra-pack");
  return false;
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
  // A file in neither NEW nor the copy is no difference; one only in the copy counts as an extra
  // file.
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
  // A file counts as patched only when OLD has it and its bytes differ from NEW's. A file new in
  // NEW, or an OLD file that cannot be read, is compared by bytes only.
  bool patched =
      before != oldTree.end() && ReadWholeFile(before->second.hostPath, &old, &error) && old != want;
  // Scripts come in with compareTime false, so only their bytes are compared.
  if (!compareTime || !patched) return 0;
  uint32_t wantTime = WriteTime(expected->second.hostPath), gotTime = WriteTime(actual->second.hostPath);
  if (wantTime == gotTime) return 0;
  Fail(std::string("check: ") + name + " carries the modification time " + DateOf(gotTime) + ", NEW has " +
       DateOf(wantTime));
  return 1;
}

// Runs the utility on a copy of OLD in the scratch folder; false after
// saying why it could not or how it failed.
bool RunOnCopy(const std::string& utility, const std::string& shown, const std::string& oldTree,
               const std::string& scratch, const CheckDisplay& show) {
  const std::string install = scratch + "/" + kInstallFolder, console = scratch + "/console.txt";
  std::string error;
  ShowStep(show, "copying OLD");
  if (!PlatformCopyTree(oldTree, install, &error)) {
    EndSteps(show);
    Fail("check: cannot copy OLD '" + oldTree + "' to '" + install + "': " + error);
    return false;
  }
  ShowStep(show, "running '" + shown + "' /U on the copy");
  // The program is given by its absolute path because it runs with the scratch folder as its
  // working folder. The environment names the scratch folder as OS2_DRIVE_V, points LIBPATH at
  // V:\VINTREL and empties BEGINLIBPATH and ENDLIBPATH. Its console goes to console.txt for
  // PrintConsoleTail.
  int status = PlatformRunProgram({PlatformAbsolutePath(utility), "/U"},
                                  {"OS2_DRIVE_V=" + scratch, std::string("LIBPATH=V:\\") + kInstallFolder,
                                   "BEGINLIBPATH=", "ENDLIBPATH="},
                                  scratch, console);
  EndSteps(show);
  // A negative status means the program could not be started; a positive one is its own exit
  // status.
  if (status == 0) return true;
  Fail("check failed: '" + shown + "' " +
       (status < 0 ? std::string("could not be started")
                   : "ended with exit status " + std::to_string(status)) +
       "; the end of its console:");
  PrintConsoleTail(console);
  return false;
}

// Compares every catalogue file of the updated copy with NEW; the number of
// differences, each printed.
int CompareWithNew(const TreeIndex& oldIndex, const TreeIndex& newIndex, const TreeIndex& resultIndex,
                   const CheckDisplay& show) {
  // The total is only for the "n of total" progress count.
  const size_t total = std::size(FileCatalogue) + std::size(ScriptCatalogue);
  size_t compared = 0;
  int differences = 0;
  auto step = [&] {
    ShowStep(show, "comparing " + std::to_string(++compared) + " of " + std::to_string(total) + " files");
  };
  for (const CatalogueEntry& entry : FileCatalogue) {
    step();
    // Catalogue files get the time check; the scripts below do not.
    differences += CompareFile(entry.Name, oldIndex, newIndex, resultIndex, true);
  }
  for (const CatalogueEntry& script : ScriptCatalogue) {
    step();
    differences += CompareFile(script.Name, oldIndex, newIndex, resultIndex, false);
  }
  EndSteps(show);
  return differences;
}

}  // namespace

bool CheckUtility(const std::string& utility, const std::string& shown, const std::string& oldTree,
                  const std::string& newTree, const CheckDisplay& show) {
  TreeIndex oldIndex, newIndex, resultIndex;
  // The cheap package check comes first, so a utility without a package is refused before any tree
  // is indexed or a scratch folder is made.
  if (!CarriesPackage(utility, shown)) return false;
  if (!IndexTree(oldTree, "OLD", &oldIndex) || !IndexTree(newTree, "NEW", &newIndex)) return false;
  std::string scratch, error;
  if (!PlatformMakeTempFolder("mendra-check-", &scratch, &error)) {
    Fail("check: cannot create a scratch folder: " + error);
    return false;
  }
  // Registered so that an interrupt removes the scratch folder; PlatformKeepOnInterrupt is called
  // once it has been removed here.
  PlatformRemoveOnInterrupt(scratch);
  bool ran = RunOnCopy(utility, shown, oldTree, scratch, show);
  // The copy is indexed only after a successful run, and compared only once it is indexed.
  bool indexed = ran && IndexTree(scratch + "/" + kInstallFolder, "updated", &resultIndex);
  int differences = indexed ? CompareWithNew(oldIndex, newIndex, resultIndex, show) : 0;
  // The scratch folder is removed on every path after it was created, whether the check passed or
  // failed.
  PlatformRemoveTree(scratch);
  PlatformKeepOnInterrupt(scratch);
  // If the run or the indexing failed, differences stays 0, so no count line is added to the
  // failure already reported.
  bool ok = indexed && differences == 0;
  if (ok && show.success)
    std::printf("mendra-pack: check passed: '%s' turns a copy of OLD into NEW\n", shown.c_str());
  else if (differences > 0)
    Fail("check failed: " + std::to_string(differences) +
         (differences == 1 ? " file differs" : " files differ") + " from NEW");
  return ok;
}
