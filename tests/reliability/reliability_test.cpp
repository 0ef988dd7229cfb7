// Reliability of a whole update: file operations that fail, kills at any
// point, a file system that runs full. Reduced forms of the full sweeps in
// full_sweep.sh, so that a regression shows in every test run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "phases/catalogue.h"
#include "tests/reliability/update_harness.h"

namespace fs = std::filesystem;

namespace {

std::string Describe(const PlannedRun& run, const RunOutcome& outcome) {
  std::ostringstream text;
  if (run.options.faultAt != 0) {
    text << "fault at op " << run.options.faultAt << " " << run.options.faultErrno
         << (run.options.sticky ? " (sticky)" : "");
  }
  if (run.options.killAt != 0) text << "kill at op " << run.options.killAt;
  text << ": " << DescribeRun(outcome.result);
  for (const std::string& problem : outcome.verdict.problems) text << "\n    " << problem;
  if (!outcome.runDir.empty()) text << "\n    kept in " << outcome.runDir;
  return text.str();
}

// Every run that broke a rule, one paragraph each.
std::string Failures(const std::vector<PlannedRun>& runs, const std::vector<RunOutcome>& outcomes) {
  std::string text;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!outcomes[i].verdict.ok()) text += Describe(runs[i], outcomes[i]) + "\n";
  }
  return text;
}

class UpdateReliability : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = MakeScratchDir("fixture");
    package_ = new UpdatePackage;
    if (!BuildFixturePackage(MENDRA_BIN_DIR, folder_, FixtureOptions(), package_, &setupError_)) {
      delete package_;
      package_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete package_;
    package_ = nullptr;
    RemoveTree(folder_);
  }
  void SetUp() override {
    if (package_ == nullptr) GTEST_SKIP() << "no update package to run: " << setupError_;
  }

  // A run with the shim counting and nothing failing: it must succeed.
  uint64_t CountOperations() {
    PlannedRun clean;
    clean.options.shim = MENDRA_FAULT_SHIM;
    std::vector<RunOutcome> outcomes;
    std::string error;
    EXPECT_TRUE(RunAll(*package_, {clean}, 1, &outcomes, &error)) << error;
    if (outcomes.empty()) return 0;
    const RunOutcome& outcome = outcomes[0];
    EXPECT_EQ(outcome.result.exitStatus, 0) << outcome.result.console;
    EXPECT_TRUE(outcome.verdict.ok()) << Failures({clean}, outcomes);
    EXPECT_EQ(outcome.verdict.changedFiles, 34 + 6);  // patched files and scripts
    return outcome.result.operations;
  }

  static UpdatePackage* package_;
  static std::string folder_;
  static std::string setupError_;
};

UpdatePackage* UpdateReliability::package_ = nullptr;
std::string UpdateReliability::folder_;
std::string UpdateReliability::setupError_;

// Operation numbers spread evenly over a run, first and last included.
std::vector<uint64_t> Sample(uint64_t operations, int count) {
  std::vector<uint64_t> numbers;
  for (int i = 0; i < count; ++i) {
    numbers.push_back(1 + (operations - 1) * uint64_t(i) / uint64_t(count - 1));
  }
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

TEST_F(UpdateReliability, AFailedFileOperationNeverTearsOrLosesAnything) {
  uint64_t operations = CountOperations();
  ASSERT_GT(operations, 100u);
  std::vector<PlannedRun> runs;
  for (uint64_t n : Sample(operations, 12)) {
    for (const char* name : {"ENOSPC", "EIO", "EACCES"}) {
      PlannedRun run;
      run.options.shim = MENDRA_FAULT_SHIM;
      run.options.faultAt = n;
      run.options.faultErrno = name;
      runs.push_back(run);
    }
  }
  // A disk that stays full from some point on.
  for (uint64_t n : Sample(operations, 4)) {
    PlannedRun run;
    run.options.shim = MENDRA_FAULT_SHIM;
    run.options.faultAt = n;
    run.options.faultErrno = "ENOSPC";
    run.options.sticky = true;
    runs.push_back(run);
  }
  std::vector<RunOutcome> outcomes;
  std::string error;
  ASSERT_TRUE(RunAll(*package_, runs, 3, &outcomes, &error)) << error;
  EXPECT_EQ(Failures(runs, outcomes), "");
}

TEST_F(UpdateReliability, AKillAtAnyPointLeavesTheOldRevisionRestorable) {
  uint64_t operations = CountOperations();
  ASSERT_GT(operations, 100u);
  std::mt19937_64 random(4711);
  // The count varies a little from run to run (names, log lines): the last
  // few percent are left out so that every run is really killed.
  std::uniform_int_distribution<uint64_t> point(1, operations * 97 / 100);
  std::vector<PlannedRun> runs;
  for (int i = 0; i < 20; ++i) {
    PlannedRun run;
    run.options.shim = MENDRA_FAULT_SHIM;
    run.options.killAt = point(random);
    run.killExpected = true;
    runs.push_back(run);
  }
  std::vector<RunOutcome> outcomes;
  std::string error;
  ASSERT_TRUE(RunAll(*package_, runs, 3, &outcomes, &error)) << error;
  EXPECT_EQ(Failures(runs, outcomes), "");
  for (const RunOutcome& outcome : outcomes) EXPECT_EQ(outcome.result.signal, SIGKILL);
}

// ---- A kill during the installation ---------------------------------------

std::string Problems(const Verdict& verdict);

struct TracedOperation {
  uint64_t number = 0;
  std::string call;
  std::string argument;
};

std::vector<TracedOperation> ReadTrace(const std::string& path) {
  std::vector<TracedOperation> operations;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TracedOperation operation;
    if (!(fields >> operation.number >> operation.call)) continue;
    std::getline(fields >> std::ws, operation.argument);
    operations.push_back(operation);
  }
  return operations;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The call or its form relative to an open folder ("rename" or "renameat").
bool IsCall(const TracedOperation& operation, const std::string& call) {
  return operation.call == call || operation.call == call + "at";
}

// Where the recovery script stands behind the installation: the operation
// that renames it into place and the one that deletes it again (0 when the
// run did not get there). Before it, the barrier: nothing is flushed before
// it, so it begins with the open before the run's first fsync.
struct ScriptWindow {
  uint64_t barrier = 0;
  uint64_t placed = 0;
  uint64_t deleted = 0;
};

ScriptWindow FindScriptWindow(const std::vector<TracedOperation>& trace) {
  ScriptWindow window;
  uint64_t previous = 0;
  for (const TracedOperation& operation : trace) {
    if (window.barrier == 0 && operation.call == "fsync") window.barrier = previous;
    previous = operation.number;
    if (!EndsWith(operation.argument, "/VINTREL/MENDRA2.CMD")) continue;
    if (window.placed == 0 && IsCall(operation, "rename")) window.placed = operation.number;
    if (window.placed != 0 && IsCall(operation, "unlink")) window.deleted = operation.number;
  }
  return window;
}

// A clean run of the package traced by the shim: its operations in *trace.
// False with *error when it could not run or did not succeed.
bool TraceCleanRun(const UpdatePackage& package, std::vector<TracedOperation>* trace, std::string* error) {
  std::string runDir = MakeScratchDir("traced");
  RunOptions traced;
  traced.shim = MENDRA_FAULT_SHIM;
  traced.trace = runDir + "/trace.txt";
  RunResult result;
  bool ran = RunUpdate(package, runDir, traced, &result, error);
  if (ran && result.exitStatus != 0) *error = "the clean run failed:\n" + result.console;
  if (ran && result.exitStatus == 0) *trace = ReadTrace(traced.trace);
  RemoveTree(runDir);
  return ran && result.exitStatus == 0;
}

// One argument of a command line: quoted or up to the next blank, with the
// command processor's doubled percent signs made single.
std::string NextArgument(const std::string& line, size_t* at) {
  while (*at < line.size() && line[*at] == ' ') ++*at;
  std::string argument;
  bool quoted = *at < line.size() && line[*at] == '"';
  if (quoted) ++*at;
  while (*at < line.size() && (quoted ? line[*at] != '"' : line[*at] != ' ')) {
    argument += line[*at];
    if (line[*at] == '%' && *at + 1 < line.size() && line[*at + 1] == '%') ++*at;
    ++*at;
  }
  if (quoted && *at < line.size()) ++*at;
  return argument;
}

// Carries out the script's COPY lines as a person would from a command-line
// boot, drive C: being driveDir. False with *error at the first that fails.
bool RunCopyLines(const std::string& scriptPath, const std::string& driveDir, std::string* error) {
  std::ifstream script(scriptPath, std::ios::binary);
  if (!script) {
    *error = "no recovery script";
    return false;
  }
  int copies = 0;
  for (std::string line; std::getline(script, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("COPY ", 0) != 0) continue;
    size_t at = 5;
    std::string paths[2] = {NextArgument(line, &at), NextArgument(line, &at)};
    for (std::string& path : paths) {
      if (path.rfind("C:\\", 0) != 0) {
        *error = "not on drive C: " + line;
        return false;
      }
      path = driveDir + "/" + path.substr(3);
      std::replace(path.begin(), path.end(), '\\', '/');
    }
    std::error_code ec;
    if (!fs::copy_file(paths[0], paths[1], fs::copy_options::overwrite_existing, ec)) {
      *error = line + ": " + ec.message();
      return false;
    }
    ++copies;
  }
  if (copies == 0) *error = "no COPY line";
  return copies > 0;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsScript(const std::string& name) {
  for (const CatalogueEntry& script : ScriptCatalogue) {
    if (name == script.Name) return true;
  }
  return false;
}

// The recovery script copies staged results after a crash: each must be on
// disk (opened and flushed) before the script is put in place and the
// installation begins.
TEST_F(UpdateReliability, EveryStagedResultIsFlushedBeforeTheInstallationBegins) {
  std::vector<TracedOperation> trace;
  std::string error;
  ASSERT_TRUE(TraceCleanRun(*package_, &trace, &error)) << error;
  ScriptWindow window = FindScriptWindow(trace);
  ASSERT_NE(window.placed, 0u);

  for (const auto& [name, content] : package_->newTree) {
    if (IsScript(name) || package_->oldTree.at(name) == content) continue;  // nothing staged
    // An open of the staged result whose descriptor is flushed before it is
    // closed, all before the script is in place.
    bool flushed = false;
    std::string seen;
    for (size_t i = 0; i < trace.size() && !flushed; ++i) {
      if (trace[i].number >= window.placed || !IsCall(trace[i], "open") ||
          !EndsWith(trace[i].argument, "/Mendra15.2/PATCHED/" + name)) {
        continue;
      }
      for (size_t j = i + 1; j < trace.size() && j <= i + 8; ++j) {
        seen += std::to_string(trace[j].number) + " " + trace[j].call + " " + trace[j].argument + "\n";
        if (trace[j].call == "fsync" && trace[j].number < window.placed) flushed = true;
        if (flushed || trace[j].call == "close") break;
      }
    }
    EXPECT_TRUE(flushed) << name << " (script in place at operation " << window.placed
                         << "); after its opens:\n"
                         << seen;
  }
}

// What the recovery script stands behind must be durable before it goes:
// each file of the installation is flushed before it is renamed into place
// (the bytes its new name points to), and each installation folder that
// took one is flushed after the last rename and before the script is
// deleted (the names).
TEST_F(UpdateReliability, EveryInstalledFileIsDurableBeforeTheRecoveryScriptGoes) {
  std::vector<TracedOperation> trace;
  std::string error;
  ASSERT_TRUE(TraceCleanRun(*package_, &trace, &error)) << error;
  ScriptWindow window = FindScriptWindow(trace);
  ASSERT_NE(window.deleted, 0u);

  const std::string install = "/VINTREL/";
  std::map<std::string, bool> renamed;  // installed name: flushed before its rename
  bool flushedSinceOpen = false;
  uint64_t lastRename = 0;
  std::set<std::string> foldersFlushed;  // after the last rename
  std::string openedFolder;
  for (const TracedOperation& operation : trace) {
    if (operation.number <= window.placed || operation.number >= window.deleted) continue;
    if (IsCall(operation, "open")) {
      flushedSinceOpen = false;
      openedFolder = EndsWith(operation.argument, "/.") ? operation.argument : "";
    }
    if (operation.call == "fsync") {
      flushedSinceOpen = true;
      if (!openedFolder.empty()) foldersFlushed.insert(openedFolder);
    }
    size_t at = operation.argument.find(install);
    if (IsCall(operation, "rename") && at != std::string::npos &&
        operation.argument.find("/Mendra15.2/", at) == std::string::npos) {
      renamed[operation.argument.substr(at + install.size())] = flushedSinceOpen;
      lastRename = operation.number;
      foldersFlushed.clear();
    }
  }
  size_t changed = 0;
  for (const auto& [name, content] : package_->newTree) {
    if (package_->oldTree.at(name) == content) continue;
    ++changed;
    auto found = renamed.find(name);
    ASSERT_NE(found, renamed.end()) << name << " was not installed by a rename";
    EXPECT_TRUE(found->second) << name << " was renamed into place before it was flushed";
  }
  EXPECT_GE(renamed.size(), changed);
  EXPECT_NE(lastRename, 0u);
  for (const char* folder : {"/VINTREL/.", "/VINTREL/VNTBACK/."}) {
    bool flushed = std::any_of(foldersFlushed.begin(), foldersFlushed.end(),
                               [&](const std::string& path) { return EndsWith(path, folder); });
    EXPECT_TRUE(flushed) << folder
                         << " not flushed between the last installed file and the script's deletion";
  }
}

// A kill at any point of the barrier that makes the work durable leaves the
// installation all old and no recovery script; a kill at any point of the
// installation phase leaves the recovery script, and its COPY lines, run by
// hand, bring every product file to its new revision byte for byte.
// MENDRA_RELIABILITY_EVERY_KILL=1 kills at every operation of the barrier
// and the phase instead of a spread of them.
TEST_F(UpdateReliability, AKillDuringTheInstallationLeavesARecoveryScriptThatCompletesIt) {
  std::string tracedDir = MakeScratchDir("traced");
  RunOptions traced;
  traced.shim = MENDRA_FAULT_SHIM;
  traced.trace = tracedDir + "/trace.txt";
  RunResult clean;
  std::string error;
  ASSERT_TRUE(RunUpdate(*package_, tracedDir, traced, &clean, &error)) << error;
  ASSERT_EQ(clean.exitStatus, 0) << clean.console;
  ScriptWindow window = FindScriptWindow(ReadTrace(traced.trace));
  EXPECT_FALSE(fs::exists(InstallDirOf(tracedDir) + "/MENDRA2.CMD")) << "a success leaves no recovery script";
  RemoveTree(tracedDir);
  ASSERT_NE(window.placed, 0u) << "the recovery script was never put in place";
  ASSERT_NE(window.barrier, 0u) << "nothing was flushed";
  ASSERT_LT(window.barrier, window.placed) << "the work was not flushed before the recovery script";
  ASSERT_GT(window.deleted, window.placed + 1)
      << "the recovery script was not deleted after the installation of the scripts";

  std::vector<uint64_t> points;
  uint64_t first = window.barrier, last = window.deleted;
  const char* every = getenv("MENDRA_RELIABILITY_EVERY_KILL");
  if (every != nullptr && every[0] == '1') {
    for (uint64_t n = first; n <= last; ++n) points.push_back(n);
  } else {
    for (uint64_t n : Sample(last - first + 1, 32)) points.push_back(first + n - 1);
  }

  int inWindow = 0, inBarrier = 0;
  for (uint64_t n : points) {
    SCOPED_TRACE("kill at operation " + std::to_string(n));
    std::string runDir = MakeScratchDir("install-kill");
    RunOptions options;
    options.shim = MENDRA_FAULT_SHIM;
    options.killAt = n;
    options.trace = runDir + "/trace.txt";
    RunResult result;
    ASSERT_TRUE(RunUpdate(*package_, runDir, options, &result, &error)) << error;
    EXPECT_EQ(result.signal, SIGKILL);
    Verdict verdict = JudgeRun(*package_, runDir, result, true);
    EXPECT_TRUE(verdict.ok()) << Problems(verdict);
    // The count of operations varies a little between runs: the run's own
    // trace tells whether this kill fell inside its installation.
    ScriptWindow own = FindScriptWindow(ReadTrace(options.trace));
    bool barrier = own.barrier != 0 && own.barrier <= n && (own.placed == 0 || n <= own.placed);
    bool during = own.placed != 0 && own.placed < n && (own.deleted == 0 || n <= own.deleted);
    if (barrier) {
      ++inBarrier;
      std::string installDir = InstallDirOf(runDir);
      EXPECT_FALSE(fs::exists(installDir + "/MENDRA2.CMD")) << "a recovery script before the barrier ended";
      for (const auto& [name, content] : package_->oldTree) {
        EXPECT_EQ(ReadWhole(installDir + "/" + name), content) << name << " changed during the barrier";
      }
    }
    if (during) {
      ++inWindow;
      std::string installDir = InstallDirOf(runDir);
      ASSERT_TRUE(RunCopyLines(installDir + "/MENDRA2.CMD", runDir + "/drive", &error)) << error;
      // The script copies the scripts too: it stays until they are in place.
      for (const auto& [name, content] : package_->newTree) {
        EXPECT_EQ(ReadWhole(installDir + "/" + name), content) << name;
      }
    }
    RemoveTree(runDir);
  }
  EXPECT_GE((inBarrier + inWindow) * 10, static_cast<int>(points.size()) * 9)
      << "most kills should fall inside the barrier or the installation";
  EXPECT_GT(inBarrier, 0) << "no kill fell inside the barrier";
  printf(
      "barrier and installation: operations %llu to %llu; %d kills inside the barrier, %d inside the "
      "installation, of %zu\n",
      static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), inBarrier, inWindow,
      points.size());
}

// Faults that the sweeps once found to end a run with exit status 0 and an
// installed file left at its old revision. Each run must now either complete
// the update or stop with exit status 1 and a whole installation.
struct TargetedFault {
  const char* call;
  const char* path;     // a part of the failing operation's argument
  bool sticky = false;  // every such operation fails, not only the first
  uint64_t at = 1;      // the how-manieth such operation fails
};

Verdict RunWithTargetedFault(const UpdatePackage& package, const TargetedFault& fault, RunResult* result) {
  PlannedRun run;
  run.options.shim = MENDRA_FAULT_SHIM;
  run.options.faultAt = fault.at;
  run.options.faultErrno = "EIO";
  run.options.faultCall = fault.call;
  run.options.faultPath = fault.path;
  run.options.sticky = fault.sticky;
  std::vector<RunOutcome> outcomes;
  std::string error;
  EXPECT_TRUE(RunAll(package, {run}, 1, &outcomes, &error)) << error;
  *result = outcomes[0].result;
  return outcomes[0].verdict;
}

std::string Problems(const Verdict& verdict) {
  std::string text;
  for (const std::string& problem : verdict.problems) text += "\n  " + problem;
  return text;
}

// An I/O error on the existence test of an installed file in the version
// check drops the file as "not installed": the update then reports success
// with that file still at its old revision.
TEST_F(UpdateReliability, AnUnreadableInstalledFileIsNotTakenForAbsent) {
  RunResult result;
  Verdict verdict = RunWithTargetedFault(*package_, {"fstatat", "VINTREL/VNTLGRAF.DLL", true}, &result);
  EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
}

// An I/O error while the own executable is opened for its resources makes
// the first patch look missing ("no patch necessary"): the update then
// reports success with that file still at its old revision.
TEST_F(UpdateReliability, AnUnreadableBundleIsNotTakenForAMissingPatch) {
  RunResult result;
  Verdict verdict = RunWithTargetedFault(*package_, {"open", "mendra-packed"}, &result);
  EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
}

// A script whose backup copy fails (the backup phase reports "failed" and
// goes on) is still replaced by the script phase: its old text is then lost,
// with exit status 0.
TEST_F(UpdateReliability, AScriptWhoseBackupFailedKeepsItsOldText) {
  RunResult result;
  Verdict verdict = RunWithTargetedFault(*package_, {"openat", "VINTREL/VNTINST.cmd"}, &result);
  EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
}

// Where a run stopped, as the sweeps count it (LastPhase): each step after
// the patch phase that can stop the update, made to fail on purpose. The
// steps before the installation and the flush after it print no heading, so
// their messages name them. A single failure while a file is put in place is
// made good by replacing the module instead ("Replaced"); only one that
// persists stops the installation.
TEST_F(UpdateReliability, TheSweepNamesTheStepWhereARunStopped) {
  std::vector<TracedOperation> trace;
  std::string error;
  ASSERT_TRUE(TraceCleanRun(*package_, &trace, &error)) << error;
  uint64_t flushes = 0;  // the last flushes the installation's folders
  for (const TracedOperation& operation : trace) flushes += operation.call == "fsync" ? 1 : 0;
  ASSERT_GT(flushes, 1u);
  const std::string exportedScript = std::string("PATCHED/") + ScriptCatalogue[0].Name;
  const std::string installedScript = std::string("VINTREL/") + ScriptCatalogue[0].Name;
  struct Case {
    const char* what;
    TargetedFault fault;
    int exitStatus;
    const char* phase;  // "completed" for exit status 0
    const char* says;   // a part of the console
  };
  const Case cases[] = {
      {"staged result", {"openat", "PATCHED/VNTLCOMN.DLL"}, 1, "patch", "patch error occurred"},
      {"exported script", {"openat", exportedScript.c_str()}, 1, "scripts-export", "Could not export file"},
      {"barrier", {"fsync", ""}, 1, "barrier", "to disk."},
      {"recovery script", {"renameat", "VINTREL/MENDRA2.CMD"}, 1, "recovery-script", "could not be placed"},
      {"installed file, once",
       {"renameat", "VINTREL/VNTLCOMN.DLL"},
       0,
       "completed",
       "\tUpdating VNTLCOMN.DLL....Replaced\n"},
      {"installed file, always",
       {"renameat", "VINTREL/VNTLCOMN.DLL", true},
       1,
       "install",
       "\tUpdating VNTLCOMN.DLL....replace error"},
      {"installed script, always",
       {"renameat", installedScript.c_str(), true},
       1,
       "scripts",
       "Could not find copy or replace file"},
      {"installation's folders", {"fsync", "", false, flushes}, 1, "installed-folders", "to disk."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result;
    Verdict verdict = RunWithTargetedFault(*package_, c.fault, &result);
    EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.console;
    EXPECT_EQ(result.exitStatus == 0 ? "completed" : LastPhase(result.console), c.phase) << result.console;
    EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
  }
}

// ---- A work folder swapped for a link while the update runs ---------------

// A folder outside the installation that a hostile user points a link at:
// every name the update writes, at the top and in folders named like the
// work folders, so that a write, a replacement or a deletion through the link
// would show.
void LayOutOutside(const std::string& outside) {
  std::vector<std::string> names = {"MENDRA2.CMD", "Mendra.Log"};
  for (const CatalogueEntry& entry : FileCatalogue) {
    std::string name = fs::path(entry.Name).filename().string();
    std::string base = name;
    size_t backslash = base.rfind('\\');
    if (backslash != std::string::npos) base = base.substr(backslash + 1);
    names.push_back(base);
    names.push_back(base.substr(0, base.rfind('.')) + ".PAT");
  }
  for (const CatalogueEntry& script : ScriptCatalogue) names.push_back(script.Name);
  for (const char* folder : {"", "/PATCHED", "/VNTBACK", "/PATCHED/VNTBACK"}) {
    fs::create_directories(outside + folder);
    for (const std::string& name : names) {
      std::ofstream(outside + folder + "/" + name, std::ios::binary) << "outside " << name;
    }
  }
}

// Every entry below the folder: its kind, permissions and content.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) entry += " " + ReadWhole(path);
    entries[path.substr(folder.size())] = entry;
  }
  return entries;
}

std::string SnapshotDifference(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [name, entry] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      text += "\n  deleted " + name;
    } else if (found->second != entry) {
      text += "\n  changed " + name;
    }
  }
  for (const auto& [name, entry] : after) {
    if (before.count(name) == 0) text += "\n  created " + name;
  }
  return text;
}

// One run whose folder `swapped` (below the installation) is exchanged with
// a link to a folder outside it, once or over and over.
struct SwapRun {
  std::string runDir;
  std::string outside;
  std::string folder;  // the work folder's host path
  std::string decoy;   // the link beside it
  std::map<std::string, std::string> before;

  void Prepare(const std::string& swapped) {
    runDir = MakeScratchDir("swap");
    outside = runDir + "/outside";
    LayOutOutside(outside);
    before = Snapshot(outside);
    std::string install = InstallDirOf(runDir);
    folder = install + "/" + swapped;
    decoy = fs::path(folder).parent_path().string() + "/decoy";
  }
  // Called once the installation is laid out: the work folders an earlier
  // run may have left, and the link.
  static void Plant(const std::string& installDir, void* context) {
    SwapRun& run = *static_cast<SwapRun*>(context);
    fs::create_directories(installDir + "/Mendra15.2/PATCHED/VNTBACK");
    fs::create_directories(installDir + "/Mendra15.2/VNTBACK");
    fs::create_directory_symlink(run.outside, run.decoy);
  }
  bool Exchange() const {
    return syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0;
  }
  // The names as they were, so that the installation can be judged.
  void Restore() const {
    struct stat st;
    if (lstat(decoy.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Exchange();
  }
  // Nothing outside written or deleted, and the run sound (an exit status of
  // 0 only with the whole update done).
  void Judge(const UpdatePackage& package, const RunResult& result, const std::string& what) const {
    SCOPED_TRACE(what);
    EXPECT_EQ(SnapshotDifference(before, Snapshot(outside)), "") << DescribeRun(result) << "\n"
                                                                 << result.console;
    Verdict verdict = JudgeRun(package, runDir, result, false);
    EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
  }
};

const char* const SWAPPED_FOLDERS[] = {"Mendra15.2", "Mendra15.2/PATCHED", "Mendra15.2/VNTBACK",
                                       "Mendra15.2/PATCHED/VNTBACK", "VNTBACK"};

// The exchange at one chosen operation of the run, for a spread of them;
// four runs at a time.
TEST_F(UpdateReliability, AWorkFolderSwappedForALinkAtAnyMomentChangesNothingOutside) {
  uint64_t operations = CountOperations();
  ASSERT_GT(operations, 100u);
  struct Planned {
    std::string what;
    uint64_t swapAt = 0;
    SwapRun swap;
    RunningUpdate running;
  };
  std::deque<Planned> runs;
  for (const char* swapped : SWAPPED_FOLDERS) {
    for (uint64_t n : Sample(operations, 6)) {
      runs.emplace_back();
      runs.back().what = std::string(swapped) + " swapped at operation " + std::to_string(n);
      runs.back().swap.Prepare(swapped);
      runs.back().swapAt = n;
    }
  }
  const size_t parallel = 4;
  size_t started = 0;
  size_t finished = 0;
  std::vector<Planned*> active;
  while (finished < runs.size()) {
    while (active.size() < parallel && started < runs.size()) {
      Planned& run = runs[started++];
      RunOptions options;
      options.shim = MENDRA_FAULT_SHIM;
      options.swapAt = run.swapAt;
      options.swapA = run.swap.folder;
      options.swapB = run.swap.decoy;
      options.prepare = SwapRun::Plant;
      options.prepareContext = &run.swap;
      std::string error;
      ASSERT_TRUE(StartUpdate(*package_, run.swap.runDir, options, &run.running, &error)) << error;
      active.push_back(&run);
    }
    for (size_t i = 0; i < active.size();) {
      Planned& run = *active[i];
      if (!PollUpdate(&run.running)) {
        ++i;
        continue;
      }
      run.swap.Restore();
      run.swap.Judge(*package_, run.running.result, run.what);
      RemoveTree(run.swap.runDir);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      ++finished;
    }
    usleep(2000);
  }
}

// A process that exchanges the folder and the link over and over while the
// update runs.
TEST_F(UpdateReliability, AWorkFolderSwappedOverAndOverChangesNothingOutside) {
  for (const char* swapped : SWAPPED_FOLDERS) {
    for (int round = 0; round < 3; ++round) {
      SwapRun swap;
      swap.Prepare(swapped);
      RunOptions options;
      options.prepare = SwapRun::Plant;
      options.prepareContext = &swap;
      RunningUpdate running;
      std::string error;
      ASSERT_TRUE(StartUpdate(*package_, swap.runDir, options, &running, &error)) << error;
      // The first exchanges at a different moment each round.
      usleep(useconds_t(round) * 20000);
      int exchanges = 0;
      while (!PollUpdate(&running) && exchanges < 1000000) exchanges += swap.Exchange() ? 1 : 0;
      swap.Restore();
      swap.Judge(*package_, running.result,
                 std::string(swapped) + " swapped " + std::to_string(exchanges) + " times, round " +
                     std::to_string(round));
      RemoveTree(swap.runDir);
    }
  }
}

// A work folder that another user made before the run: whatever that user
// left or links there later is theirs, so the run stops before it writes.
void PlantForeignWorkFolder(const std::string& installDir, void* context) {
  std::string folder = installDir + "/" + static_cast<const char*>(context);
  fs::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 4321, 4321), 0);
}

TEST_F(UpdateReliability, AWorkFolderOfAnotherUserStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  for (const char* folder : {"Mendra15.2", "Mendra15.2/PATCHED", "Mendra15.2/VNTBACK"}) {
    SCOPED_TRACE(folder);
    std::string runDir = MakeScratchDir("foreign");
    RunOptions options;
    options.prepare = PlantForeignWorkFolder;
    options.prepareContext = const_cast<char*>(folder);
    RunResult result;
    std::string error;
    ASSERT_TRUE(RunUpdate(*package_, runDir, options, &result, &error)) << error;
    EXPECT_EQ(result.exitStatus, 1) << result.console;
    EXPECT_NE(result.console.find("belongs to another user"), std::string::npos) << result.console;
    std::string foreign = InstallDirOf(runDir) + "/" + folder;
    EXPECT_TRUE(fs::is_empty(foreign)) << "written into " << foreign;
    Verdict verdict = JudgeRun(*package_, runDir, result, false);
    EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
    RemoveTree(runDir);
  }
}

// ---- Hard links planted where the update writes ----------------------------

// A file outside the installation and a second name for it, planted inside
// where the update writes or changes attributes. The outside file must keep
// its bytes, permissions and times whatever the update does with the name.
struct HardLinkRun {
  const char* what;
  const char* name;  // below the installation
  mode_t mode;       // of the outside file
  // The outside file holds this installed file's old bytes, as a copy left
  // by an earlier run would (a differing one is kept and stops the run), or
  // other text when null.
  const char* oldContentOf;
};

void PlantHardLink(const std::string& installDir, void* context) {
  const auto& planted = *static_cast<std::pair<const HardLinkRun*, std::string>*>(context);
  fs::create_directories(installDir + "/Mendra15.2/PATCHED/VNTBACK");
  fs::create_directories(installDir + "/Mendra15.2/VNTBACK");
  std::string target = installDir + "/" + planted.first->name;
  fs::remove(target);
  ASSERT_EQ(link(planted.second.c_str(), target.c_str()), 0) << target;
}

TEST_F(UpdateReliability, NoFileIsWrittenOrChangedThroughAHardLink) {
  const std::string script = ScriptCatalogue[0].Name;
  const HardLinkRun runs[] = {
      {"log", "Mendra.Log", 0644, nullptr},
      {"exported patch", "Mendra15.2/PATCHED/VNTLCOMN.PAT", 0644, nullptr},
      {"staged result", "Mendra15.2/PATCHED/VNTLCOMN.DLL", 0644, nullptr},
      {"composed recovery script", "Mendra15.2/PATCHED/MENDRA2.CMD", 0644, nullptr},
      {"exported script", "Mendra15.2/PATCHED/VNTINST.cmd", 0644, nullptr},
      {"read-only installed script", "VNTINST.cmd", 0444, "VNTINST.cmd"},
      {"read-only backup copy of a script", "Mendra15.2/VNTINST.cmd", 0444, "VNTINST.cmd"},
      {"read-only backup copy of a file", "Mendra15.2/VNTLCOMN.DLL", 0444, "VNTLCOMN.DLL"},
  };
  ASSERT_EQ(script, "VNTINST.cmd");
  for (const HardLinkRun& run : runs) {
    SCOPED_TRACE(run.what);
    std::string runDir = MakeScratchDir("hard-link");
    std::string victim = runDir + "/outside.txt";
    {
      std::ofstream out(victim, std::ios::binary);
      out << (run.oldContentOf ? package_->oldTree.at(run.oldContentOf)
                               : std::string("outside, not ours\r\n"));
    }
    ASSERT_EQ(chmod(victim.c_str(), run.mode), 0);
    struct stat before;
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    std::string content = ReadWhole(victim);
    std::pair<const HardLinkRun*, std::string> context(&run, victim);
    RunOptions options;
    options.prepare = PlantHardLink;
    options.prepareContext = &context;
    RunResult result;
    std::string error;
    ASSERT_TRUE(RunUpdate(*package_, runDir, options, &result, &error)) << error;
    struct stat after;
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(ReadWhole(victim), content) << result.console;
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The update itself goes ahead: the name is replaced by a file of its own.
    EXPECT_EQ(result.exitStatus, 0) << result.console;
    Verdict verdict = JudgeRun(*package_, runDir, result, false);
    EXPECT_TRUE(verdict.ok()) << DescribeRun(result) << Problems(verdict) << "\n" << result.console;
    RemoveTree(runDir);
  }
}

// ---- Installed files that are no files -------------------------------------

void PlantSpecialFile(const std::string& installDir, void* context) {
  const char* kind = static_cast<const char*>(context);
  std::string installed = installDir + "/VNTLGRAF.DLL";
  fs::remove(installed);
  if (std::string(kind) == "fifo") {
    ASSERT_EQ(mkfifo(installed.c_str(), 0644), 0);
  } else {
    fs::create_symlink("/dev/zero", installed);
  }
}

// A pipe would block the version check forever, /dev/zero never ends: the
// run stops with an error naming the file, before anything is written.
TEST_F(UpdateReliability, AnInstalledFileThatIsNoFileStopsTheRun) {
  for (const char* kind : {"fifo", "link to /dev/zero"}) {
    SCOPED_TRACE(kind);
    std::string runDir = MakeScratchDir("special");
    RunOptions options;
    options.prepare = PlantSpecialFile;
    options.prepareContext = const_cast<char*>(kind);
    options.killAfterSeconds = 30;
    RunResult result;
    std::string error;
    ASSERT_TRUE(RunUpdate(*package_, runDir, options, &result, &error)) << error;
    EXPECT_EQ(result.signal, 0) << "hung and was killed:\n" << result.console;
    EXPECT_EQ(result.exitStatus, 1) << result.console;
    EXPECT_NE(result.console.find("VNTLGRAF.DLL is not a regular file"), std::string::npos) << result.console;
    EXPECT_FALSE(fs::exists(InstallDirOf(runDir) + "/Mendra15.2/VNTLCOMN.DLL")) << "a backup was made";
    RemoveTree(runDir);
  }
}

// ---- A small file system ---------------------------------------------------

// Mounts a tmpfs of the given size on the folder; false when this process
// may not mount (not root, or no mount rights in a container).
bool MountTmpfs(const std::string& folder, const std::string& size) {
  fs::create_directories(folder);
  std::string options = "size=" + size + ",mode=0755";
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

uint64_t FreeBytes(const std::string& folder) {
  struct statvfs status;
  if (statvfs(folder.c_str(), &status) != 0) return 0;
  return uint64_t(status.f_bavail) * status.f_frsize;
}

// Fills the file system of the folder until `leave` bytes stay free.
void FillUntil(const std::string& folder, uint64_t leave) {
  uint64_t free = FreeBytes(folder);
  if (free <= leave) return;
  std::ofstream filler(folder + "/filler.bin", std::ios::binary);
  std::string chunk(65536, '\0');
  uint64_t left = free - leave;
  while (left > 0) {
    size_t take = size_t(std::min<uint64_t>(left, chunk.size()));
    filler.write(chunk.data(), std::streamsize(take));
    left -= take;
  }
}

struct MountedRun {
  std::string runDir;
  std::string mountPoint;
  ~MountedRun() {
    if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
    RemoveTree(runDir);
  }
};

TEST_F(UpdateReliability, TheFreeSpaceCheckRefusesASmallDrive) {
  MountedRun mounted;
  mounted.runDir = MakeScratchDir("small-drive");
  std::string drive = mounted.runDir + "/drive";
  if (!MountTmpfs(drive, "5m")) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                 << "): the disk-full tests need root with mount rights";
  }
  mounted.mountPoint = drive;
  RunOptions options;
  options.installPrepared = true;
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpdate(*package_, mounted.runDir, options, &result, &error)) << error;
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.console.find("Error.  There is not enough disk space available on the drive where\n"
                                "Vintrel Professional is installed to apply this mendra.\n"),
            std::string::npos)
      << result.console;
  std::string installDir = InstallDirOf(mounted.runDir);
  EXPECT_FALSE(fs::exists(installDir + "/Mendra15.2"));
  EXPECT_FALSE(fs::exists(installDir + "/Mendra.Log"));
  Verdict verdict = JudgeRun(*package_, mounted.runDir, result, false);
  EXPECT_TRUE(verdict.ok()) << verdict.problems.front();
  EXPECT_EQ(verdict.changedFiles, 0);
}

// The drive has room to spare, so the check passes, but the installation
// folder is a file system of its own that runs full at some point of the
// update: each run must end cleanly, and some run must get through.
TEST_F(UpdateReliability, RunningOutOfSpaceInAnyPhaseEndsCleanly) {
  std::map<std::string, int> endedIn;
  // One run with `leave` bytes free in the installation's file system; true
  // when the update succeeded.
  auto runWithRoom = [&](uint64_t leave) {
    MountedRun mounted;
    mounted.runDir = MakeScratchDir("full-disk");
    std::string installDir = InstallDirOf(mounted.runDir);
    if (!MountTmpfs(installDir, "80m")) return -1;
    mounted.mountPoint = installDir;
    RunOptions options;
    options.installPrepared = true;
    options.prepare = [](const std::string& dir, void* context) {
      FillUntil(dir, *static_cast<uint64_t*>(context));
    };
    options.prepareContext = &leave;
    RunResult result;
    std::string error;
    EXPECT_TRUE(RunUpdate(*package_, mounted.runDir, options, &result, &error)) << error;
    fs::remove(installDir + "/filler.bin");
    Verdict verdict = JudgeRun(*package_, mounted.runDir, result, false);
    std::string problems;
    for (const std::string& problem : verdict.problems) problems += "\n  " + problem;
    EXPECT_TRUE(verdict.ok()) << "with " << leave << " bytes free: " << DescribeRun(result) << problems;
    ++endedIn[result.exitStatus == 0 ? "success" : LastPhase(result.console)];
    return result.exitStatus == 0 ? 1 : 0;
  };

  // Coarse steps up to the first that gets through, then page by page below
  // it, where the space runs out in the last phases.
  constexpr uint64_t kStep = 32 * 1024, kPage = 4096;
  uint64_t enough = 0;
  for (uint64_t leave = 0; leave <= 2048 * 1024 && enough == 0; leave += kStep) {
    int outcome = runWithRoom(leave);
    if (outcome < 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                   << "): the disk-full tests need root with mount rights";
    }
    if (outcome == 1) enough = leave;
  }
  ASSERT_GT(enough, 0u) << "no run got through with up to 2 MiB free";
  for (uint64_t leave = enough - kStep + kPage; leave < enough; leave += kPage) runWithRoom(leave);

  EXPECT_GE(endedIn.size(), 3u) << "the space steps should end runs in several phases";
  std::string phases;
  for (const auto& [phase, count] : endedIn) phases += " " + phase + "=" + std::to_string(count);
  printf("runs ended in:%s (enough room: %llu KiB)\n", phases.c_str(),
         static_cast<unsigned long long>(enough / 1024));
}

// ---- The shim itself ---------------------------------------------------------

struct ProbeRun {
  int exitStatus = -1;
  int signal = 0;
  std::vector<std::string> lines;
  uint64_t operations = 0;
};

ProbeRun RunProbe(const std::map<std::string, std::string>& environment) {
  std::string dir = MakeScratchDir("probe");
  std::string output = dir + "/out.txt", report = dir + "/report.txt";
  ProbeRun run;
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(output.c_str(), "w", stdout) == nullptr) _exit(126);
    setenv("LD_PRELOAD", MENDRA_FAULT_SHIM, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    setenv("MENDRA_FAULT_REPORT", report.c_str(), 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execl(MENDRA_FAULT_PROBE, MENDRA_FAULT_PROBE, dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  std::ifstream counts(report);
  std::string word;
  while (counts >> word) {
    if (word == "operations") counts >> run.operations;
  }
  RemoveTree(dir);
  return run;
}

TEST(FaultShim, CountsEveryOperationOfTheProbe) {
  ProbeRun run = RunProbe({});
  ASSERT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.lines.size(), 10u);
  for (const std::string& line : run.lines) EXPECT_NE(line.find(" ok"), std::string::npos) << line;
  EXPECT_EQ(run.operations, 10u);
}

TEST(FaultShim, FailsExactlyTheChosenOperationWithTheChosenErrno) {
  struct Case {
    const char* name;
    int value;
  };
  for (const Case& errnoCase :
       {Case{"ENOSPC", ENOSPC}, Case{"EIO", EIO}, Case{"EACCES", EACCES}, Case{"EROFS", EROFS}}) {
    for (int n = 1; n <= 10; ++n) {
      ProbeRun run =
          RunProbe({{"MENDRA_FAULT_AT", std::to_string(n)}, {"MENDRA_FAULT_ERRNO", errnoCase.name}});
      ASSERT_EQ(run.lines.size(), 10u);
      for (int i = 0; i < n - 1; ++i) EXPECT_NE(run.lines[size_t(i)].find(" ok"), std::string::npos) << n;
      EXPECT_NE(run.lines[size_t(n - 1)].find("errno " + std::to_string(errnoCase.value)), std::string::npos)
          << errnoCase.name << " at " << n << ": " << run.lines[size_t(n - 1)];
    }
  }
}

TEST(FaultShim, StickyFailsEverythingFromThePoint) {
  ProbeRun run = RunProbe({{"MENDRA_FAULT_AT", "6"}, {"MENDRA_FAULT_STICKY", "1"}});
  ASSERT_EQ(run.lines.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(run.lines[i].find(" ok"), std::string::npos);
  for (size_t i = 5; i < 10; ++i) EXPECT_NE(run.lines[i].find("errno"), std::string::npos) << run.lines[i];
}

TEST(FaultShim, KillsJustBeforeTheChosenOperation) {
  ProbeRun run = RunProbe({{"MENDRA_FAULT_KILL_AT", "5"}});
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.lines.size(), 4u);  // the rename never ran
}

}  // namespace

// ---- The judge ---------------------------------------------------------------

// A judge that passes everything would make every sweep above worthless: each
// broken rule must be caught.
TEST(JudgeRun, CatchesEveryBrokenRule) {
  UpdatePackage package;
  package.oldTree = {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}, {"C.EXE", "same c"}};
  package.newTree = {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "new b"}, {"C.EXE", "same c"}};
  struct Case {
    const char* name;
    FileTree installed;  // content of the installation after the run
    FileTree backups;    // content of the work directory
    int exitStatus;
    int signal;
    const char* console;
    bool killExpected;
    const char* expectedProblem;  // nullptr: the run is sound
  };
  const Case cases[] = {
      {"untouched failure",
       {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}},
       {},
       1,
       0,
       "Error.  x",
       false,
       nullptr},
      {"complete success",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "new b"}},
       {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}},
       0,
       0,
       "",
       false,
       nullptr},
      {"half installed, backed up",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "old b"}},
       {{"A.DLL", "old a"}},
       1,
       0,
       "Fatal Error.  x",
       false,
       nullptr},
      {"killed half way",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "old b"}},
       {{"A.DLL", "old a"}},
       -1,
       SIGKILL,
       "",
       true,
       nullptr},
      {"torn file",
       {{"A.DLL", "new"}, {"VNTBACK/B.HLP", "old b"}},
       {{"A.DLL", "old a"}},
       1,
       0,
       "Error",
       false,
       "torn"},
      {"missing file", {{"VNTBACK/B.HLP", "old b"}}, {}, 1, 0, "Error", false, "missing"},
      {"changed without backup",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "old b"}},
       {},
       1,
       0,
       "Error",
       false,
       "no old revision"},
      {"backup not the old revision",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "old b"}},
       {{"A.DLL", "new a"}},
       1,
       0,
       "Error",
       false,
       "no old revision"},
      {"success claimed, not updated",
       {{"A.DLL", "new a"}, {"VNTBACK/B.HLP", "old b"}},
       {{"A.DLL", "old a"}},
       0,
       0,
       "",
       false,
       "not updated"},
      {"silent failure",
       {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}},
       {},
       1,
       0,
       "done\n",
       false,
       "without an error message"},
      {"sanitizer report",
       {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}},
       {},
       86,
       0,
       "",
       false,
       "exit status 86"},
      {"crash", {{"A.DLL", "old a"}, {"VNTBACK/B.HLP", "old b"}}, {}, -1, SIGSEGV, "", false, "signal 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runDir = MakeScratchDir("judge");
    std::string installDir = InstallDirOf(runDir);
    FileTree installed = c.installed;
    installed["C.EXE"] = "same c";
    for (const auto& [name, content] : installed) {
      fs::create_directories(fs::path(installDir + "/" + name).parent_path());
      std::ofstream(installDir + "/" + name, std::ios::binary) << content;
    }
    for (const auto& [name, content] : c.backups) {
      fs::create_directories(fs::path(installDir + "/Mendra15.2/" + name).parent_path());
      std::ofstream(installDir + "/Mendra15.2/" + name, std::ios::binary) << content;
    }
    RunResult result;
    result.exitStatus = c.exitStatus;
    result.signal = c.signal;
    result.console = c.console;
    Verdict verdict = JudgeRun(package, runDir, result, c.killExpected);
    std::string all;
    for (const std::string& problem : verdict.problems) all += problem + "; ";
    if (c.expectedProblem == nullptr) {
      EXPECT_TRUE(verdict.ok()) << all;
    } else {
      EXPECT_NE(all.find(c.expectedProblem), std::string::npos) << all;
    }
    RemoveTree(runDir);
  }
}

TEST(JudgeRun, CountsStrayFilesWithoutFailingTheRun) {
  UpdatePackage package;
  package.oldTree = package.newTree = {{"A.DLL", "a"}};
  std::string runDir = MakeScratchDir("judge");
  std::string installDir = InstallDirOf(runDir);
  fs::create_directories(installDir + "/Mendra15.2");
  std::ofstream(installDir + "/A.DLL") << "a";
  std::ofstream(installDir + "/A.DLL.tmp123") << "partial";
  std::ofstream(installDir + "/Mendra.Log") << "log";
  std::ofstream(installDir + "/Mendra15.2/A.DLL") << "a";
  RunResult result;
  result.exitStatus = 0;
  Verdict verdict = JudgeRun(package, runDir, result, false);
  EXPECT_TRUE(verdict.ok());
  EXPECT_EQ(verdict.strayFiles, std::vector<std::string>{"A.DLL.tmp123"});
  RemoveTree(runDir);
}
