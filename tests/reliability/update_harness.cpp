/*
 * Builds or loads an update package (the installation's old and new file trees plus the packed
 * utility), runs the utility against a scratch copy of the old installation, and judges what it
 * left behind. A run goes StartUpdate, then PollUpdate until it returns true, then JudgeRun;
 * RunUpdate does this for one run and RunAll keeps several going at once. StartUpdate forks the
 * utility with its output in the run folder and, when a shim is given, fault settings in its
 * environment. PollUpdate collects the exit and the shim's report. JudgeRun requires every
 * installed file to be exactly its old or its new revision and a saved old copy for each changed
 * file.
 */
#include "tests/reliability/update_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "phases/catalogue.h"
#include "zpf/encoder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallName = "VINTREL";
// The folder inside the installation where JudgeRun expects the old revision of each changed file.
// Files under it are not counted as stray.
constexpr const char* kWorkName = "Mendra15.2";
constexpr uint32_t kPatchTime = 1765000000;  // modification time the patches give NEW

// The identifiers that carry a patch in the package.
constexpr int32_t kPatchedIds[] = {1000, 1002, 1003, 1005, 1006, 1008, 1009, 1010, 1012, 1013, 1014, 1015,
                                   1016, 1017, 1018, 1019, 2000, 2001, 2002, 2003, 4000, 4001, 4003, 4005,
                                   4010, 4011, 4015, 4017, 4019, 4021, 4027, 4028, 5000, 5002};

// Monotonic seconds, so run durations and kill deadlines are not moved by changes to the wall
// clock.
double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Catalogue names use backslash separators. Turning them into slashes gives the relative key used
// in the trees and the path under the installation folder.
std::string HostName(const char* catalogueName) {
  std::string name = catalogueName;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Returns false only when the file cannot be opened, and then leaves content untouched. Bytes are
// read unchanged in binary mode.
bool ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Parent folders are created first with errors ignored, so a missing folder shows up as a failed
// write. Truncation means a shorter rewrite leaves no old tail behind.
bool WriteWhole(const std::string& path, const std::string& content) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  return bool(out.flush());
}

// Linear search of the fixed id list. A catalogue file whose id is absent gets the same content in
// both trees and no patch resource.
bool IsPatched(int32_t id) {
  return std::find(std::begin(kPatchedIds), std::end(kPatchedIds), id) != std::end(kPatchedIds);
}

// Old revision: code-like runs with repeats, so that the new revision shares
// most of its bytes with it.
std::string OldContent(std::mt19937* random, size_t size) {
  std::string content;
  std::uniform_int_distribution<int> byte(0, 255);
  std::string motif;
  for (int i = 0; i < 24; ++i) motif.push_back(char(byte(*random)));
  while (content.size() < size) {
    // A draw below 96 of the 256 values (about three chunks in eight) repeats the 24-byte motif,
    // so the file has recurring runs. Otherwise 16 fresh random bytes are appended.
    if (byte(*random) < 96) {
      content += motif;
    } else {
      for (int i = 0; i < 16; ++i) content.push_back(char(byte(*random)));
    }
  }
  // Chunks are 16 or 24 bytes long, so the loop can overshoot by up to 23 bytes. For example, size
  // 100 with chunks ending at 112 is cut back to 100.
  content.resize(size);
  return content;
}

// New revision: bytes changed here and there, a piece inserted, a tail added.
std::string NewContent(std::mt19937* random, const std::string& old) {
  std::string content = old;
  // Every position is drawn below the old length, and the content never gets shorter, so both the
  // flips and the insert land inside it.
  std::uniform_int_distribution<size_t> where(0, old.size() - 1);
  // XOR with a nonzero value changes the byte it hits. The same position may be drawn twice and
  // flip back.
  for (int i = 0; i < 6; ++i) content[where(*random)] ^= 0x5A;
  content.insert(where(*random), "inserted by the new revision");
  content += "tail of the new revision";
  return content;
}

// Each script is a header comment naming it and the revision, followed by 40 lines, all with CRLF
// endings. Old and new differ only in the revision word, so every script changes.
std::string ScriptText(const char* name, const char* revision) {
  std::string text = "/* " + std::string(name) + ", " + revision + " revision */\r\n";
  for (int line = 0; line < 40; ++line) {
    text += "say 'register " + std::string(name) + " part " + std::to_string(line) + " " + revision + "'\r\n";
  }
  return text;
}

// Runs a program by its path (execv does no PATH search), with stdout and stderr going to
// outputPath. It returns the exit code, 127 when exec fails in the child, and -1 on a fork failure
// or death by a signal.
int RunCommand(const std::vector<std::string>& arguments, const std::string& outputPath) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // If the output file cannot be opened, the child keeps the parent's stdout and stderr.
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stores every regular file below root under its path relative to root, with forward slashes.
// Other entries are skipped, and an existing key gets its content replaced.
bool ReadTree(const std::string& root, FileTree* tree, std::string* error) {
  std::error_code code;
  if (!fs::is_directory(root, code)) {
    *error = "no folder " + root;
    return false;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root, code)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).generic_string();
    if (!ReadWhole(entry.path().string(), &(*tree)[relative])) {
      *error = "cannot read " + entry.path().string();
      return false;
    }
  }
  return true;
}

}  // namespace

std::string InstallDirOf(const std::string& runDir) { return runDir + "/drive/" + kInstallName; }

// The scratch root is the environment variable when it is set and non-empty, else /dev/shm when
// writable, else /tmp. mkdtemp fills in the X's and creates the folder. The function returns an
// empty string on failure.
std::string MakeScratchDir(const std::string& label) {
  const char* base = getenv("MENDRA_RELIABILITY_TMP");
  std::string root = base != nullptr && base[0] != '\0' ? base
                     : access("/dev/shm", W_OK) == 0    ? "/dev/shm"
                                                        : "/tmp";
  std::string pattern = root + "/mendra-" + label + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return "";
  return buffer.data();
}

// An empty path is skipped, so main can pass fixtureDir even when a package was loaded and no
// fixture folder was made.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

// Needs both the stub and the packer to be executable. Each catalogue file gets old content of a
// random size in [minSize, maxSize]; patched ids also get new content and an <id>.zpf patch, and
// each script gets an <id>.cmd holding its new text. The packer then bundles the resources with
// the stub. One generator is drawn in a fixed order, so the same seed and sizes give the same
// package.
bool BuildFixturePackage(const std::string& binDir, const std::string& folder, const FixtureOptions& options,
                         UpdatePackage* package, std::string* error) {
  std::string stub = binDir + "/mendra", packer = binDir + "/mendra-pack";
  for (const std::string& tool : {stub, packer}) {
    if (access(tool.c_str(), X_OK) != 0) {
      *error = tool + " is not built";
      return false;
    }
  }
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<size_t> size(options.minSize, options.maxSize);
  std::string resources = folder + "/resources";
  fs::create_directories(resources);
  package->oldTree.clear();
  package->newTree.clear();
  for (const CatalogueEntry& entry : FileCatalogue) {
    std::string name = HostName(entry.Name);
    std::string old = OldContent(&random, size(random));
    package->oldTree[name] = old;
    package->newTree[name] = old;
    if (!IsPatched(entry.ResourceId)) continue;
    std::string fresh = NewContent(&random, old);
    package->newTree[name] = fresh;
    // The patch records only the bare file name, the same for old and new. encode keeps pointers
    // into bare, which lives until the end of this iteration.
    std::string bare = fs::path(name).filename().string();
    ZpfEncodeOptions encode;
    encode.blockSize = 4;
    encode.oldName = bare.c_str();
    encode.newName = bare.c_str();
    encode.newAccessTime = kPatchTime;
    encode.newWriteTime = kPatchTime;
    std::vector<uint8_t> patch;
    int result = ZpfEncode(reinterpret_cast<const uint8_t*>(old.data()), old.size(),
                           reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size(), encode, &patch);
    if (result != ZPF_ENCODE_OK) {
      *error = "encoding " + name + ": " + ZpfEncodeErrorText(result);
      return false;
    }
    WriteWhole(resources + "/" + std::to_string(entry.ResourceId) + ".zpf",
               std::string(patch.begin(), patch.end()));
  }
  for (const CatalogueEntry& entry : ScriptCatalogue) {
    std::string name = HostName(entry.Name);
    package->oldTree[name] = ScriptText(entry.Name, "old");
    package->newTree[name] = ScriptText(entry.Name, "new");
    // Scripts are shipped whole in their new revision, not as patches.
    WriteWhole(resources + "/" + std::to_string(entry.ResourceId) + ".cmd", package->newTree[name]);
  }
  package->utility = folder + "/mendra-packed";
  // Any nonzero status, including -1 from a failed fork or a signal, puts the pack log into the
  // error.
  int status =
      RunCommand({packer, "--stub", stub, "--out", package->utility, resources}, folder + "/pack.log");
  if (status != 0) {
    std::string log;
    ReadWhole(folder + "/pack.log", &log);
    *error = "mendra-pack failed (" + std::to_string(status) + "): " + log;
    return false;
  }
  return true;
}

bool LoadPackage(const std::string& oldDir, const std::string& newDir, const std::string& utility,
                 UpdatePackage* package, std::string* error) {
  package->oldTree.clear();
  package->newTree.clear();
  // On an error the trees may be left partly filled.
  if (!ReadTree(oldDir, &package->oldTree, error) || !ReadTree(newDir, &package->newTree, error)) {
    return false;
  }
  // Files the new revision leaves alone may be absent from the new folder.
  for (const auto& [name, content] : package->oldTree) package->newTree.emplace(name, content);
  package->utility = utility;
  return true;
}

// Writes every old file, creating subfolders as needed. Existing files are overwritten, and files
// not in the old tree stay where they are.
bool LayOutInstallation(const UpdatePackage& package, const std::string& installDir, std::string* error) {
  for (const auto& [name, content] : package.oldTree) {
    if (!WriteWhole(installDir + "/" + name, content)) {
      *error = "cannot write " + installDir + "/" + name;
      return false;
    }
  }
  return true;
}

// Picks the heading found latest in the console and returns "start" when none appears.
std::string LastPhase(const std::string& console) {
  struct Heading {
    const char* text;
    const char* phase;
  };
  static const Heading headings[] = {{"Exporting file patches....", "export"},
                                     {"Checking file versions....", "check"},
                                     {"Backing up current files....", "backup"},
                                     {"Patching files....", "patch"},
                                     {"Updating files....", "install"}};
  std::string phase = "start";
  size_t last = 0;
  for (const Heading& heading : headings) {
    size_t at = console.rfind(heading.text);
    // Comparing with >= lets a heading at position 0 count, since last starts at 0.
    if (at != std::string::npos && at >= last) {
      last = at;
      phase = heading.phase;
    }
  }
  // A second "Updating files...." heading marks the script step. For example, headings at 500 and
  // 900 give install from rfind, then scripts here. The later find only runs when phase is
  // install, so firstUpdate is a real position.
  size_t firstUpdate = console.find("Updating files....");
  if (phase == std::string("install") &&
      console.find("Updating files....", firstUpdate + 1) != std::string::npos) {
    phase = "scripts";
  }
  // The steps between the patch phase and the installation, and the flush
  // of the installation's folders after the scripts, print no heading of
  // their own: the message each stops with tells them apart.
  struct Quiet {
    const char* after;  // the phase of the last heading
    const char* message;
    const char* step;
  };
  static const Quiet quiet[] = {{"patch", "Could not export file ", "scripts-export"},
                                {"patch", "Could not find file ", "scripts-export"},
                                {"patch", " is not a command script.", "scripts-export"},
                                {"patch", "No backup copy of ", "scripts-export"},
                                {"patch", " to disk.", "barrier"},
                                {"patch", " could not be placed in the", "recovery-script"},
                                {"scripts", " to disk.", "installed-folders"}};
  // Messages are only looked for after the last heading, and the first match in table order wins.
  for (const Quiet& step : quiet) {
    if (phase == step.after && console.find(step.message, last) != std::string::npos) return step.step;
  }
  return phase;
}

// Lays out the installation, calls the optional prepare hook, then forks the utility with stdin
// from /dev/null and stdout and stderr going to console.txt. It returns right after the fork, so
// the caller must keep polling.
bool StartUpdate(const UpdatePackage& package, const std::string& runDir, const RunOptions& options,
                 RunningUpdate* running, std::string* error) {
  std::string installDir = InstallDirOf(runDir);
  if (!options.installPrepared) fs::create_directories(installDir);
  if (!LayOutInstallation(package, installDir, error)) return false;
  if (options.prepare != nullptr) options.prepare(installDir, options.prepareContext);

  running->runDir = runDir;
  running->result = RunResult();
  running->started = Now();
  // A negative value means no timed kill. Otherwise the deadline is absolute: started at 100.0
  // plus 0.25 gives 100.25.
  running->killAt = options.killAfterSeconds >= 0 ? running->started + options.killAfterSeconds : -1;
  std::string console = runDir + "/console.txt";
  std::string report = runDir + "/fault-report.txt";
  std::string drive = runDir + "/drive";
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exiting with 126 tells a failed console open apart from the 127 of a failed exec. JudgeRun
    // flags both as crash statuses.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("OS2_DRIVE_C", drive.c_str(), 1);
    setenv("LIBPATH", ("C:\\" + std::string(kInstallName)).c_str(), 1);
    // Cleared so that values inherited from the harness's environment do not reach the child.
    unsetenv("BEGINLIBPATH");
    unsetenv("ENDLIBPATH");
    // A sanitizer report must not look like the utility's own exit status 1.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:exitcode=86:detect_leaks=1", 1);
    // Distinct codes 86, 87 and 88 tell which sanitizer reported. JudgeRun flags any status other
    // than 0 and 1.
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 1);
    setenv("LSAN_OPTIONS", "exitcode=88", 1);
    if (!options.shim.empty()) {
      setenv("LD_PRELOAD", options.shim.c_str(), 1);
      setenv("MENDRA_FAULT_REPORT", report.c_str(), 1);
      // Each setting reaches the shim as decimal text, so a faultAt or killAt left unset is passed
      // as 0.
      setenv("MENDRA_FAULT_AT", std::to_string(options.faultAt).c_str(), 1);
      setenv("MENDRA_FAULT_KILL_AT", std::to_string(options.killAt).c_str(), 1);
      setenv("MENDRA_FAULT_STICKY", options.sticky ? "1" : "0", 1);
      if (!options.faultErrno.empty()) setenv("MENDRA_FAULT_ERRNO", options.faultErrno.c_str(), 1);
      setenv("MENDRA_FAULT_CALL", options.faultCall.c_str(), 1);
      setenv("MENDRA_FAULT_PATH", options.faultPath.c_str(), 1);
      if (!options.trace.empty()) setenv("MENDRA_FAULT_TRACE", options.trace.c_str(), 1);
      setenv("MENDRA_FAULT_SWAP_AT", std::to_string(options.swapAt).c_str(), 1);
      setenv("MENDRA_FAULT_SWAP_A", options.swapA.c_str(), 1);
      setenv("MENDRA_FAULT_SWAP_B", options.swapB.c_str(), 1);
    }
    // The utility gets the single argument /U. execl only returns on failure, which leads to exit
    // 127.
    execl(package.utility.c_str(), package.utility.c_str(), "/U", static_cast<char*>(nullptr));
    _exit(127);
  }
  running->pid = pid;
  return true;
}

// Non-blocking. While the child runs, it sends SIGKILL once the deadline passes and then resets
// killAt so the kill is sent once. After the exit it records the duration, the signal or exit
// status, the console, and the shim report. It must not be called again after returning true: pid
// is then -1, and waitpid(-1) would reap any child.
bool PollUpdate(RunningUpdate* running) {
  int status = 0;
  pid_t done = waitpid(running->pid, &status, WNOHANG);
  if (done == 0) {
    if (running->killAt >= 0 && Now() >= running->killAt) {
      kill(running->pid, SIGKILL);
      running->killAt = -1;
    }
    return false;
  }
  running->pid = -1;
  RunResult& result = running->result;
  // Measured when the poll sees the exit, so it can exceed the real run time by one poll interval.
  result.seconds = Now() - running->started;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  ReadWhole(running->runDir + "/console.txt", &result.console);
  // Without a shim there is no report, and operations and failedOperation keep the defaults set in
  // StartUpdate.
  std::ifstream report(running->runDir + "/fault-report.txt");
  std::string word;
  while (report >> word) {
    if (word == "operations") report >> result.operations;
    // getline keeps the space after "failed". Report searches for the call's end from index 1 for
    // this reason, and DescribeRun prints the text right after the colon.
    if (word == "failed") std::getline(report, result.failedOperation);
  }
  return true;
}

// Blocks, polling every 200 microseconds, and a timed kill still fires during the wait.
void FinishUpdate(RunningUpdate* running) {
  while (!PollUpdate(running)) usleep(200);
}

bool RunUpdate(const UpdatePackage& package, const std::string& runDir, const RunOptions& options,
               RunResult* result, std::string* error) {
  RunningUpdate running;
  if (!StartUpdate(package, runDir, options, &running, error)) return false;
  FinishUpdate(&running);
  *result = running.result;
  return true;
}

Verdict JudgeRun(const UpdatePackage& package, const std::string& runDir, const RunResult& result,
                 bool killExpected) {
  Verdict verdict;
  std::vector<std::string>& problems = verdict.problems;
  // SIGKILL is accepted only on runs planned to be killed. Any other signal, or an unplanned kill,
  // is a problem.
  if (result.signal != 0 && !(killExpected && result.signal == SIGKILL)) {
    problems.push_back("killed by signal " + std::to_string(result.signal));
  }
  if (result.signal == 0 && result.exitStatus != 0 && result.exitStatus != 1) {
    problems.push_back("exit status " + std::to_string(result.exitStatus) +
                       " (a crash or a sanitizer report)");
  }
  // Exit 1 must come with a message containing "rror", which matches both "Error" and "error".
  if (result.exitStatus == 1 && result.console.find("rror") == std::string::npos) {
    problems.push_back("exit status 1 without an error message");
  }

  std::string installDir = InstallDirOf(runDir);
  std::string workDir = installDir + "/" + kWorkName;
  for (const auto& [name, old] : package.oldTree) {
    const std::string& fresh = package.newTree.at(name);
    std::string installed;
    if (!ReadWhole(installDir + "/" + name, &installed)) {
      problems.push_back(name + " is missing from the installation");
      continue;
    }
    // Whole-file comparison. When a file is unchanged, old equals fresh and both flags are true.
    bool isOld = installed == old, isNew = installed == fresh;
    if (!isOld && !isNew) {
      problems.push_back(name + " is torn: neither its old nor its new revision (" +
                         std::to_string(installed.size()) + " bytes)");
      continue;
    }
    if (result.exitStatus == 0 && !isNew) problems.push_back(name + " not updated after exit status 0");
    if (isOld) continue;
    if (old != fresh) ++verdict.changedFiles;
    // A file found in its new revision needs a copy of its old revision at the same relative path
    // under the work folder.
    std::string backup;
    if (!ReadWhole(workDir + "/" + name, &backup) || backup != old) {
      problems.push_back(name + " was changed but the work directory has no old revision of it");
    }
  }

  std::error_code code;
  // Regular files outside the old tree and the work folder, other than the log and the script file
  // named below, are listed as stray. They are kept apart from problems.
  for (const auto& entry : fs::recursive_directory_iterator(installDir, code)) {
    std::string relative = fs::relative(entry.path(), installDir).generic_string();
    if (!entry.is_regular_file() || package.oldTree.count(relative) != 0) continue;
    if (relative.rfind(std::string(kWorkName) + "/", 0) == 0) continue;
    if (relative == "Mendra.Log" || relative == "MENDRA2.CMD") continue;
    verdict.strayFiles.push_back(relative);
  }
  return verdict;
}

// Keeps up to jobs runs active (at least one), each in a fresh scratch folder. Outcomes are stored
// at their run's index whatever the finishing order. A run's folder is kept only when
// MENDRA_RELIABILITY_KEEP is set and its verdict fails.
bool RunAll(const UpdatePackage& package, const std::vector<PlannedRun>& runs, int jobs,
            std::vector<RunOutcome>* outcomes, std::string* error) {
  outcomes->assign(runs.size(), RunOutcome());
  struct Slot {
    size_t index;
    RunningUpdate running;
  };
  std::vector<Slot> active;
  size_t next = 0;
  bool keep = getenv("MENDRA_RELIABILITY_KEEP") != nullptr;
  // Progress goes to stderr every 1000 finished runs, and only for sweeps of 2000 runs or more.
  bool progress = runs.size() >= 2000;
  size_t finished = 0;
  while (next < runs.size() || !active.empty()) {
    while (next < runs.size() && int(active.size()) < std::max(jobs, 1)) {
      Slot slot{next, RunningUpdate()};
      std::string runDir = MakeScratchDir("run");
      if (runDir.empty() || !StartUpdate(package, runDir, runs[next].options, &slot.running, error)) {
        if (error->empty()) *error = "cannot make a scratch folder";
        // Waits for the runs already started, so no child is left running when it returns false.
        for (Slot& other : active) FinishUpdate(&other.running);
        return false;
      }
      active.push_back(std::move(slot));
      ++next;
    }
    bool any = false;
    // After an erase, i is not advanced because the next slot moves into position i.
    for (size_t i = 0; i < active.size();) {
      Slot& slot = active[i];
      if (!PollUpdate(&slot.running)) {
        ++i;
        continue;
      }
      any = true;
      RunOutcome& outcome = (*outcomes)[slot.index];
      outcome.result = slot.running.result;
      outcome.verdict = JudgeRun(package, slot.running.runDir, outcome.result, runs[slot.index].killExpected);
      if (keep && !outcome.verdict.ok()) {
        outcome.runDir = slot.running.runDir;
      } else {
        RemoveTree(slot.running.runDir);
      }
      active.erase(active.begin() + long(i));
      if (progress && ++finished % 1000 == 0) {
        fprintf(stderr, "  %zu of %zu runs done\n", finished, runs.size());
      }
    }
    // Sleeps only when a pass finished nothing. After a finish it loops straight back to refill
    // the free slots.
    if (!any) usleep(500);
  }
  return true;
}

// Gives text such as "signal 9, ended in patch" or "exit 1, ended in check, failed op: ...".
std::string DescribeRun(const RunResult& result) {
  std::string text = result.signal != 0 ? "signal " + std::to_string(result.signal)
                                        : "exit " + std::to_string(result.exitStatus);
  text += ", ended in " + LastPhase(result.console);
  if (!result.failedOperation.empty()) text += ", failed op:" + result.failedOperation;
  return text;
}
