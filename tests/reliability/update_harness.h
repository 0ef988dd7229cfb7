// Runs the packed utility over fresh copies of an old-revision installation,
// under fault injection, kills and small file systems, and judges what each
// run left behind. Test code: it calls the host directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Relative name ("VNTBACK/VBKCORE.DLL") to content.
using FileTree = std::map<std::string, std::string>;

// One update package: the installation before and after, and the utility
// that carries the patches.
struct UpdatePackage {
  FileTree oldTree;     // every installed file at its old revision
  FileTree newTree;     // the same files, at their new revision (unchanged ones equal)
  std::string utility;  // packed executable
};

struct FixtureOptions {
  size_t minSize = 600;  // bytes per product file, before the new revision's changes
  size_t maxSize = 3000;
  uint32_t seed = 20261216;
};

// Builds a package in folder: generated old and new revisions of every
// catalogue file and script, the 34 patches made by the encoder, packed with
// mendra-pack onto the mendra stub in binDir. False with *error on failure.
bool BuildFixturePackage(const std::string& binDir, const std::string& folder, const FixtureOptions& options,
                         UpdatePackage* package, std::string* error);

// Reads a package from folders laid out as the demo writes them.
bool LoadPackage(const std::string& oldDir, const std::string& newDir, const std::string& utility,
                 UpdatePackage* package, std::string* error);

struct RunOptions {
  std::string shim;              // fault shim to preload; empty: none
  uint64_t faultAt = 0;          // MENDRA_FAULT_AT
  std::string faultErrno;        // MENDRA_FAULT_ERRNO
  bool sticky = false;           // MENDRA_FAULT_STICKY
  std::string faultCall;         // MENDRA_FAULT_CALL
  std::string faultPath;         // MENDRA_FAULT_PATH
  uint64_t killAt = 0;           // MENDRA_FAULT_KILL_AT
  std::string trace;             // MENDRA_FAULT_TRACE: a file for one line per operation; empty: none
  double killAfterSeconds = -1;  // SIGKILL from outside after this long; < 0: never
  uint64_t swapAt = 0;           // MENDRA_FAULT_SWAP_AT: exchange swapA and swapB (host paths)
  std::string swapA;
  std::string swapB;
  // Set up before the run: called with the installation's host folder after
  // it was laid out (e.g. to fill a file system). Null: nothing.
  void (*prepare)(const std::string& installDir, void* context) = nullptr;
  void* prepareContext = nullptr;
  // When set, the installation folder is not laid out by the harness but
  // expected to exist already (a mount point the caller prepared).
  bool installPrepared = false;
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string console;
  uint64_t operations = 0;  // counted by the shim
  std::string failedOperation;
  double seconds = 0;
};

// Where a run ended, from the last heading it printed.
std::string LastPhase(const std::string& console);

// Lays out runDir/drive/VINTREL from the package's old tree.
bool LayOutInstallation(const UpdatePackage& package, const std::string& installDir, std::string* error);

// A run in flight.
struct RunningUpdate {
  pid_t pid = -1;
  std::string runDir;
  double started = 0;
  double killAt = -1;
  RunResult result;
};

// Lays out the installation in runDir and starts the utility (/U, no input).
bool StartUpdate(const UpdatePackage& package, const std::string& runDir, const RunOptions& options,
                 RunningUpdate* running, std::string* error);
// True once it has ended (killing it on time when asked); the result is then
// collected. Does not block.
bool PollUpdate(RunningUpdate* running);
// Waits for it and collects the result.
void FinishUpdate(RunningUpdate* running);
// Both in one.
bool RunUpdate(const UpdatePackage& package, const std::string& runDir, const RunOptions& options,
               RunResult* result, std::string* error);

struct Verdict {
  std::vector<std::string> problems;    // empty: the run is sound
  int changedFiles = 0;                 // installed files now at the new revision
  std::vector<std::string> strayFiles;  // files left in the installation that are not the product's
  bool ok() const { return problems.empty(); }
};

// The checks every run must pass, whatever happened to it:
//  - it exited with 0 or 1 (no crash, no sanitizer report), or was killed when
//    a kill was asked for; exit 1 came with an error message;
//  - every installed file is its old or its new revision, never anything else;
//  - every installed file at its new revision has its old revision as backup
//    copy in the work directory, so copying the backups back restores the old
//    installation exactly;
//  - exit 0 means every installed file is at its new revision.
Verdict JudgeRun(const UpdatePackage& package, const std::string& runDir, const RunResult& result,
                 bool killExpected);

// Many runs, up to `jobs` at a time, each in a scratch folder of its own that
// is removed afterwards (kept when MENDRA_RELIABILITY_KEEP is set and the run
// broke a rule).
struct PlannedRun {
  RunOptions options;
  bool killExpected = false;
};
struct RunOutcome {
  RunResult result;
  Verdict verdict;
  std::string runDir;  // set only when kept
};
bool RunAll(const UpdatePackage& package, const std::vector<PlannedRun>& runs, int jobs,
            std::vector<RunOutcome>* outcomes, std::string* error);

std::string InstallDirOf(const std::string& runDir);
std::string DescribeRun(const RunResult& result);

// Scratch folders for runs: under $MENDRA_RELIABILITY_TMP, /dev/shm or /tmp.
std::string MakeScratchDir(const std::string& label);
void RemoveTree(const std::string& path);
