// End-to-end runs of the real packed utility: one scenario per outcome of a
// run and per failure of each phase. Each scenario lays an installation of the
// demo product in a fresh folder mapped as drive V:, runs the utility as a
// child process with its standard input fed, and checks the console text and
// the log byte for byte (time stamp masked), the exit status and every file
// and folder left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "tests/e2e/e2e_support.h"

namespace {

const std::string kInstall = "V:\\VINTREL";
const std::string kWork = "V:\\VINTREL\\Mendra15.2";
const std::string kWorkHost = "Mendra15.2";

// ---- Packages, built once per test process (demo/package.sh caches them) ----

const Package* SmallPackage() {
  static Package package;
  static int state = 0;  // 0 not tried, 1 built, -1 failed
  if (state == 0) state = BuildPackage(fs::path(E2E_WORK_DIR) / "small", true, &package) ? 1 : -1;
  return state == 1 ? &package : nullptr;
}

const Package* FullPackage() {
  static Package package;
  static int state = 0;
  if (state == 0) state = BuildPackage(fs::path(E2E_WORK_DIR) / "full", false, &package) ? 1 : -1;
  return state == 1 ? &package : nullptr;
}

// ---- What the utility should print: console and log side by side ----

struct Transcript {
  std::string console;
  std::string log;
  bool logging = false;  // the log path is set once the run goes ahead
  bool headerWritten = false;

  void Say(const std::string& text) { console += text; }  // console only
  void Log(const std::string& text) {                     // LogPrintf
    console += text;
    if (!logging) return;
    if (!headerWritten) log += "\nMendra Mendra15.2 processing started at <time>\n\n";
    headerWritten = true;
    log += text;
  }
  void Dots(uint32_t count) { console.append(count, '.'); }
};

void Banner(Transcript& t) {
  t.Say(
      "\n"
      "MENDRA: Vintrel Professional Update Utility\n"
      "        Upgrade to Mendra level 2 (v1.5.2)\n"
      "(C) Copyright Corvane Systems 1994, 1996. All rights reserved.\n\n"
      "This Mendra uses embedded ZELTA patch technology.\n"
      "For more information about the ZELTA patch technology, please visit\n"
      "the Corvane Systems web site.\n"
      "\n");
}

// Banner, target line and, without /U, the consent question.
void Preamble(Transcript& t, bool unattended) {
  Banner(t);
  t.Say("This mendra will update Vintrel Professional files in the following directory:\n\t [ " + kInstall +
        " ]\n");
  if (!unattended) t.Say("\nOK to apply this fix? [yN]  \n\n");
}

// Progress dots of one patch: the patching phase asks for about ten, at an
// interval that fits 16 bits (large counts report every stride-th multiple).
uint32_t DotsFor(uint32_t blockCount) {
  if (blockCount == 0) return 0;
  uint32_t interval = blockCount / 10 + 1;
  if (interval > 32767) interval = 32767 * ((interval + 32766) / 32767);
  return (blockCount - 1) / interval + 1;
}

std::string PatchPath(const char* name) {
  std::string base = name;
  base = base.substr(base.find_last_of('\\') + 1);
  base = base.substr(0, base.find_last_of('.'));
  return kWork + "\\PATCHED\\" + base + ".PAT";
}

void ExportPhase(Transcript& t, const std::set<int32_t>& resources) {
  t.Log("Exporting file patches....\n");
  for (const CatalogueEntry& e : FileCatalogue) {
    t.Log(std::string("\tExporting patch for file ") + e.Name + "....");
    t.Log(resources.count(e.ResourceId) ? "OK\n" : "no patch necessary\n");
  }
}

// Returns false when the phase stops.
// How the version check stops: at `name`, whose installed file is not the
// expected revision, or whose patch header cannot be read (`readError` is
// then the text after "read error occurred").
struct CheckStop {
  std::string name;
  std::string readError;
};

bool CheckPhase(Transcript& t, const std::set<int32_t>& active, const std::set<std::string>& absent,
                const CheckStop& stop = {}) {
  t.Log("Checking file versions....\n");
  for (const CatalogueEntry& e : FileCatalogue) {
    if (!active.count(e.ResourceId)) {
      t.Log(std::string("\tChecking ") + e.Name + "....no patch necessary\n");
      continue;
    }
    t.Log(std::string("\tChecking ") + e.Name + "....");
    if (stop.name == e.Name && !stop.readError.empty()) {
      t.Log("read error occurred\n");
      t.Log(stop.readError);
      return false;
    }
    if (absent.count(e.Name)) {
      t.Log("file not processed\n");
    } else if (stop.name == e.Name) {
      t.Log("difference error occurred\n");
      t.Log("\a\n\nAn unrecoverable error occurred.\n\n");
      t.Log(std::string("The file '") + e.Name + "' is not the proper revision.\n");
      t.Log("The proper version of Vintrel Professional is not installed to apply this mendra.\n\n");
      t.Log(
          "If you have previously applied any private fixes for Vintrel Professional,\n"
          "you must restore the previous versions of files before proceeding.\n\n");
      return false;
    } else {
      t.Log("OK\n");
    }
  }
  return true;
}

void BackupPhase(Transcript& t, const std::map<std::string, std::string>& outcomes = {}) {
  t.Log("Backing up current files....\n");
  auto one = [&](const char* name) {
    auto found = outcomes.find(name);
    t.Log(std::string("\tBacking up ") + name + "...." + (found == outcomes.end() ? "OK" : found->second) +
          "\n");
  };
  for (const CatalogueEntry& e : FileCatalogue) one(e.Name);
  for (const CatalogueEntry& e : ScriptCatalogue) one(e.Name);
}

struct PatchFailure {
  int32_t id = 0;
  bool dotsFirst = false;  // the failure comes after the blocks were applied
  int status = 0;
  std::string text;
};

bool PatchPhase(Transcript& t, const Package& p, const std::set<int32_t>& active,
                const PatchFailure& failure = {}) {
  t.Log("Patching files....\n");
  for (const CatalogueEntry& e : FileCatalogue) {
    if (!active.count(e.ResourceId)) {
      t.Log(std::string("\tPatching ") + e.Name + "....no patch necessary\n");
      continue;
    }
    t.Log(std::string("\tPatching ") + e.Name + "....");
    if (e.ResourceId == failure.id) {
      if (failure.dotsFirst) t.Dots(DotsFor(p.blockCount.at(e.ResourceId)));
      t.Log("patch error occurred\n");
      t.Log("\nFatal Error.  Patch file error information:\n\tError code: " + std::to_string(failure.status) +
            "\n\tFile: " + PatchPath(e.Name) + "\n\tError text: " + failure.text + "\n\n");
      return false;
    }
    t.Dots(DotsFor(p.blockCount.at(e.ResourceId)));
    t.Log("OK\n");
  }
  return true;
}

// An unattended, logged run over `active` from its start to the end of its
// patch phase (or the patch failure).
Transcript UnattendedThroughPatching(const Package& p, const std::set<int32_t>& active,
                                     const PatchFailure& failure = {}) {
  Transcript t;
  Preamble(t, true);
  t.logging = true;
  ExportPhase(t, p.patched);
  CheckPhase(t, active, {});
  BackupPhase(t);
  PatchPhase(t, p, active, failure);
  return t;
}

bool InstallPhase(Transcript& t, const std::set<int32_t>& active, int32_t failId = 0, int failCode = 0) {
  t.Log("Updating files....\n");
  for (const CatalogueEntry& e : FileCatalogue) {
    if (!active.count(e.ResourceId)) {
      t.Log(std::string("\tUpdating ") + e.Name + "....no patch necessary\n");
      continue;
    }
    t.Log(std::string("\tUpdating ") + e.Name + "....");
    if (e.ResourceId == failId) {
      t.Log("replace error (" + std::to_string(failCode) + ") occurred\n");
      t.Log("\nFatal Error.  Could not copy or replace file " + kInstall + "\\" + e.Name + ".\n");
      return false;
    }
    t.Log("OK\n");
  }
  return true;
}

bool ScriptPhase(Transcript& t, int32_t missingId = 0) {
  t.Log("Updating files....\n");
  for (const CatalogueEntry& e : ScriptCatalogue) {
    if (e.ResourceId == missingId) {
      t.Log(std::string("Fatal Error.  Could not export file ") + e.Name + " to directory " + kWork + ".\n");
      return false;
    }
    t.Log(std::string("\tUpdating file [") + e.Name + "]....OK\n");
  }
  return true;
}

void SuccessText(Transcript& t) {
  t.Log("\n");
  t.Log(
      "Files for Vintrel Professional Mendra15.2 were successfully updated.\n"
      "You must reboot your computer to cause changes to take effect.\n\n");
  t.Log("A copy of the files updated by this mendra has been placed in the directory:\n\t[ " + kWork +
        " ]\n\n");
}

void RecoveryText(Transcript& t) {
  t.Log("\n");
  t.Log("Warning!\n");
  t.Log("\n");
  t.Log(
      "The updated files contained in this mendra were not successfully installed to\n"
      "your system.\n\n"
      "To update your system, it is necessary to copy the DLL files contained in the\n"
      "following directory to your installation directory.\n\n"
      "\tCOPY " +
      kWork + "\\PATCHED\\*.DLL to " + kInstall +
      "\n\n"
      "In order to copy these files, you must restart your computer using OS/2\n"
      "support floppy disks, or use the OS/2 Warp \"boot to command line\" processing\n"
      "using Alt+F1 during bootup.\n\n"
      "An OS/2 batch file called 'MENDRA2.CMD' has been placed in the\n"
      "directory '" +
      kInstall +
      "' to help process these files.\n\n"
      "This error should be reported to Corvane Systems Technical Support staff.\n");
}

// The run stops before the installation: no recovery script could be placed.
void RecoveryScriptNotPlaced(Transcript& t) {
  t.Log("\nFatal Error.  The batch file 'MENDRA2.CMD' could not be placed in the\ndirectory '" + kInstall +
        "'.  No Vintrel Professional files were updated.\n");
}

// The recovery script of a run over `active`: every staged result, then
// every script, as it copies them.
std::string RecoveryScript(const std::set<int32_t>& active) {
  std::string script;
  auto lines = [&](const char* name) {
    script += "COPY " + kWork + "\\PATCHED\\" + name + " " + kInstall + "\\" + name + "\n";
    script += "if errorlevel 1 goto error\n";
    script += "ERASE " + kWork + "\\PATCHED\\" + name + "\n\n";
  };
  for (const CatalogueEntry& e : FileCatalogue)
    if (active.count(e.ResourceId)) lines(e.Name);
  for (const CatalogueEntry& e : ScriptCatalogue) lines(e.Name);
  script += "goto end\n\n:error\necho.\necho Fatal error copying file occurred.\necho.\n\n:end\n";
  return script;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- What the disk should hold ----

int64_t MTimeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

TreeEntry FileFrom(const fs::path& path) { return {false, ReadFile(path), MTimeOf(path)}; }
TreeEntry Folder() { return {true, "", 0}; }
TreeEntry AnyFile() { return {false, "", 0, true, true}; }

std::set<int32_t> ActiveIds(const Package& p, const std::set<std::string>& absent = {}) {
  std::set<int32_t> ids;
  for (const CatalogueEntry& e : FileCatalogue)
    if (p.patched.count(e.ResourceId) && !absent.count(e.Name)) ids.insert(e.ResourceId);
  return ids;
}

const char* NameOf(int32_t id) {
  for (const CatalogueEntry& e : FileCatalogue)
    if (e.ResourceId == id) return e.Name;
  for (const CatalogueEntry& e : ScriptCatalogue)
    if (e.ResourceId == id) return e.Name;
  return "";
}

// Backup copies of every product file and script that `before` holds.
void AddBackups(Tree& tree, const Tree& before) {
  tree[kWorkHost] = Folder();
  tree[kWorkHost + "/VNTBACK"] = Folder();
  for (const auto& [path, entry] : before)
    if (!entry.directory && path.rfind(kWorkHost, 0) != 0 && path != "Mendra.Log")
      tree[kWorkHost + "/" + path] = entry;
}

void AddStaged(Tree& tree, const Package& p, const std::set<int32_t>& ids) {
  tree[kWorkHost + "/PATCHED"] = Folder();
  tree[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
  for (int32_t id : ids) {
    std::string name = HostName(NameOf(id));
    tree[kWorkHost + "/PATCHED/" + name] = FileFrom(p.source / "new" / name);
  }
}

void AddInstalled(Tree& tree, const Package& p, const std::set<int32_t>& ids) {
  for (int32_t id : ids) {
    std::string name = HostName(NameOf(id));
    tree[name] = FileFrom(p.source / "new" / name);
  }
}

// Installed scripts carry the time of their installation.
void AddScripts(Tree& tree, const Package& p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::string name = ScriptCatalogue[i].Name;
    tree[name] = FileFrom(p.source / "new" / name);
    tree[name].anyTime = true;
  }
}

// The scripts exported into the patched folder, kept for the recovery script;
// they carry the time of their export.
void AddExportedScripts(Tree& tree, const Package& p) {
  for (const CatalogueEntry& e : ScriptCatalogue)
    tree[kWorkHost + "/PATCHED/" + e.Name] = {
        false, ReadFile(p.dir / (std::to_string(e.ResourceId) + ".cmd")), 0, true};
}

// ---- The scenarios ----

// The first file with work to do in the VNTBACK folder; 0 when there is none.
int32_t FirstActiveInBackupFolder(const std::set<int32_t>& active) {
  for (const CatalogueEntry& e : FileCatalogue)
    if (active.count(e.ResourceId) && std::string(e.Name).rfind("VNTBACK\\", 0) == 0) return e.ResourceId;
  return 0;
}

class EndToEnd : public ::testing::Test {
 protected:
  fs::path root, drive, install;
  std::vector<std::function<void()>> undo;

  void SetUp() override {
    fs::create_directories(fs::path(E2E_WORK_DIR) / "runs");
    std::string pattern = (fs::path(E2E_WORK_DIR) / "runs" / "run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    drive = root / "drive";
    install = drive / "VINTREL";
  }

  void TearDown() override {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  const Package& Small() {
    const Package* p = SmallPackage();
    if (!p) ADD_FAILURE() << "the small demo package could not be built";
    return *p;
  }

  // The old revision, with its times, in drive/VINTREL.
  void Lay(const Package& p) {
    fs::create_directories(drive);
    ChildResult r = RunChild({{"/bin/cp", "-a", (p.source / "old").string(), install.string()}, {}, "", {}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Makes the installation's VNTBACK folder take no new file, undone at tear
  // down; false (with the reason in *why) where that cannot be done here.
  bool LockInstalledBackupFolder(std::string* why) {
    fs::path locked = install / "VNTBACK";
    if (geteuid() != 0) {
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
      undo.push_back([locked] { fs::permissions(locked, fs::perms::owner_all); });
      return true;
    }
    ChildResult lock = RunChild({{"/usr/bin/chattr", "+i", locked.string()}, {}, "", {}});
    if (lock.status != 0) {
      *why = "cannot make a folder immutable here (chattr +i): " + lock.err;
      return false;
    }
    undo.push_back([locked] { RunChild({{"/usr/bin/chattr", "-i", locked.string()}, {}, "", {}}); });
    return true;
  }

  ChildResult Run(const fs::path& exe, const std::vector<std::string>& args, const std::string& input = "",
                  bool libpath = true) {
    ChildSpec spec;
    spec.argv.push_back(exe.string());
    for (const std::string& a : args) spec.argv.push_back(a);
    spec.env.emplace_back("OS2_DRIVE_V", drive.string());
    if (libpath) spec.env.emplace_back("LIBPATH", kInstall);
    spec.input = input;
    spec.cwd = root;
    return RunChild(spec);
  }

  // Console, exit status and log (CR LF line ends, time stamps masked).
  void ExpectOutput(const ChildResult& r, int status, const Transcript& t) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, t.console);
    fs::path log = install / "Mendra.Log";
    if (t.log.empty()) {
      EXPECT_FALSE(fs::exists(log)) << "a log was written";
    } else {
      EXPECT_EQ(MaskTimestamps(ReadFile(log)), WithCrLf(t.log));
    }
  }
  // The console and log of a run whose installation phase stopped at the first
  // file of the locked VNTBACK folder, with its recovery warning.
  // Without the recovery script in place, the run stops before installing.
  void ExpectInstallationStoppedAtBackupFolder(const ChildResult& r, const Package& p, bool scriptWritten) {
    std::set<int32_t> active = ActiveIds(p);
    int32_t firstLocked = FirstActiveInBackupFolder(active);
    Transcript t = UnattendedThroughPatching(p, active);
    if (scriptWritten) {
      InstallPhase(t, active, firstLocked, 5);
      RecoveryText(t);
    } else {
      RecoveryScriptNotPlaced(t);
    }
    ExpectOutput(r, 1, t);
  }

  void ExpectTree(const Tree& expected) { EXPECT_EQ(CompareTrees(expected, Snapshot(install)), ""); }

  // A copy of the package folder, changed by `edit`, packed into root/edited.
  fs::path Repack(const Package& p, const std::function<void(const fs::path&)>& edit) {
    fs::path dir = root / "package";
    fs::copy(p.dir, dir);
    edit(dir);
    fs::path exe = root / "mendra-edited";
    EXPECT_TRUE(PackUnchecked(dir, exe));
    return exe;
  }

  // The installation after a successful run that began as `before`: the
  // work folder keeps the backups, the active files and the scripts are
  // new, and the log is written.
  void ExpectUpdatedTree(const Tree& before, const Package& p, const std::set<int32_t>& active) {
    Tree expected = before;
    AddBackups(expected, before);
    AddInstalled(expected, p, active);
    AddScripts(expected, p, SCRIPT_CATALOGUE_SIZE);
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }

  // An unattended run that stopped with `message` after the patch phase,
  // before installing anything: exit 1, the backups and staged results kept,
  // the installation as it was (`before`).
  void ExpectStoppedBeforeInstalling(const ChildResult& r, const Package& p, const std::set<int32_t>& active,
                                     const Tree& before, const std::string& message) {
    Transcript t = UnattendedThroughPatching(p, active);
    t.Log(message);
    ExpectOutput(r, 1, t);
    Tree expected = before;
    AddBackups(expected, before);
    AddStaged(expected, p, active);
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }

  // The console and log of a run that updates every file.
  // `backup` names the files whose backup shows something other than "OK".
  Transcript FullSuccess(const Package& p, bool unattended = true, bool logging = true,
                         const std::map<std::string, std::string>& backup = {}) {
    Transcript t;
    Preamble(t, unattended);
    t.logging = logging;
    std::set<int32_t> active = ActiveIds(p);
    ExportPhase(t, p.patched);
    CheckPhase(t, active, {});
    BackupPhase(t, backup);
    PatchPhase(t, p, active);
    InstallPhase(t, active);
    ScriptPhase(t);
    SuccessText(t);
    return t;
  }

  // A full, successful update of `p`; returns the run's transcript.
  // With `consent`, the run asks and gets that answer instead of running /U.
  Transcript ExpectFullSuccess(const Package& p, const std::string& consent = "") {
    Lay(p);
    // A program that runs keeps running after its update.
    const fs::path program = install / HostName(NameOf(*p.patched.begin()));
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    Tree before = Snapshot(install);
    ChildResult r = consent.empty() ? Run(p.exe, {"/U"}) : Run(p.exe, {}, consent);
    Transcript t = FullSuccess(p, consent.empty());
    ExpectOutput(r, 0, t);
    // The work folder keeps the backups; the staging folder is gone.
    ExpectUpdatedTree(before, p, ActiveIds(p));
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, fs::perms(0755)) << program;
    return t;
  }
};

TEST_F(EndToEnd, FullDemoPackageUpdatesEveryFile) {
  const Package* p = FullPackage();
  ASSERT_NE(p, nullptr) << "the full demo package could not be built";
  ExpectFullSuccess(*p);
}

// Asked for consent: a line beginning with 'y' goes ahead at its first
// character.
TEST_F(EndToEnd, SmallPackageUpdatesEveryFileAfterConsent) { ExpectFullSuccess(Small(), "yes\n"); }

// Temporaries of atomic copies that a kill cut off in an earlier run are
// removed, and only those: the exact name pattern of a catalogue name, in the
// folders that a run writes.
TEST_F(EndToEnd, StaleTemporariesOfAnEarlierRunAreRemoved) {
  const Package& p = Small();
  Lay(p);
  const Tree laid = Snapshot(install);
  // A stale temporary of `name` in `folder` ("" for the installation).
  auto temporary = [](const std::string& folder, const char* name, const std::string& unique) {
    std::string host = HostName(name);
    size_t slash = host.find_last_of('/');
    std::string dir =
        folder + (slash == std::string::npos ? "" : (folder.empty() ? "" : "/") + host.substr(0, slash));
    return (dir.empty() ? "" : dir + "/") + "." + host.substr(slash + 1) + "." + unique;
  };
  const char* inRoot = FileCatalogue[0].Name;
  const char* inSub = FileCatalogue[FILE_CATALOGUE_SIZE - 4].Name;  // the last of the VNTBACK group
  const char* script = ScriptCatalogue[0].Name;
  ASSERT_NE(std::string(inSub).find('\\'), std::string::npos);
  std::vector<std::string> stale;
  for (const std::string& folder : std::vector<std::string>{"", kWorkHost, kWorkHost + "/PATCHED"}) {
    for (const char* name : {inRoot, inSub, script}) stale.push_back(temporary(folder, name, "a1B2c3"));
  }
  stale.push_back(temporary("", "MENDRA2.CMD", "Zz09aB"));  // the recovery script's copy
  const std::vector<std::string> kept = {
      temporary("", "NOTOURS.DLL", "a1B2c3"),      // no catalogue name
      temporary("", inRoot, "a1B2c"),              // not the exact pattern
      "OTHER/" + temporary("", inRoot, "a1B2c3"),  // a folder the run does not write
  };
  fs::create_directories(install / kWorkHost / "PATCHED" / "VNTBACK");
  fs::create_directories(install / kWorkHost / "VNTBACK");
  fs::create_directories(install / "OTHER");
  for (const std::string& path : stale) WriteFile(install / path, "cut off");
  for (const std::string& path : kept) WriteFile(install / path, "not ours");
  Tree before = Snapshot(install);

  ChildResult r = Run(p.exe, {"/U"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Tree expected = before;
  AddBackups(expected, laid);
  std::set<int32_t> active = ActiveIds(p);
  AddInstalled(expected, p, active);
  AddScripts(expected, p, SCRIPT_CATALOGUE_SIZE);
  for (const std::string& path : stale) expected.erase(path);
  // The staging folder goes after success, once it is empty.
  expected.erase(kWorkHost + "/PATCHED");
  expected.erase(kWorkHost + "/PATCHED/VNTBACK");
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// Not found through the product module, and the single question gets no
// usable answer.
TEST_F(EndToEnd, InstallationDirectoryNotFound) {
  const Package& p = Small();
  Lay(p);
  // A folder without the product module holds no installation either.
  fs::create_directories(drive / "EMPTY");
  Tree before = Snapshot(install);
  for (const char* answer : {"", "\n", "V:\\NOWHERE\n", "V:\\EMPTY\n"}) {
    SCOPED_TRACE(std::string("answer: ") + answer);
    ChildResult r = Run(p.exe, {"/U"}, answer, false);
    Transcript t;
    Banner(t);
    t.Say("\nNote: path for VNTLCOMN.DLL not found by loading DLL.\n\n");
    t.Say("Enter path to Vintrel installation: \n");
    t.Log("Error.  Could not find Vintrel Professional installation directory.\n");
    ExpectOutput(r, 1, t);
    ExpectTree(before);
    EXPECT_TRUE(fs::is_empty(drive / "EMPTY"));
  }
}

TEST_F(EndToEnd, UserDeclines) {
  const Package& p = Small();
  Lay(p);
  Tree before = Snapshot(install);
  // 'n', carriage return, and the end of input all decline.
  for (const char* answer : {"n", "\r", ""}) {
    SCOPED_TRACE(std::string("answer: ") + (answer[0] == '\r' ? "CR" : answer));
    ChildResult r = Run(p.exe, {}, answer);
    Transcript t;
    Preamble(t, false);
    t.Log("Aborted.  No Vintrel Professional files updated.\n");
    ExpectOutput(r, 0, t);
    ExpectTree(before);
  }
}

// A drive with 5 MB or less free: a small file system made for the test.
TEST_F(EndToEnd, FreeSpaceRefused) {
  const Package& p = Small();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a 4 MB tmpfs as drive V: needs root";
  fs::create_directories(drive);
  ChildResult m =
      RunChild({{"/bin/mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", drive.string()}, {}, "", {}});
  if (m.status != 0) GTEST_SKIP() << "cannot mount a 4 MB tmpfs here: " << m.err;
  undo.push_back([this] { RunChild({{"/bin/umount", drive.string()}, {}, "", {}}); });
  Lay(p);
  Tree before = Snapshot(install);
  ChildResult r = Run(p.exe, {"/U"});
  Transcript t;
  Banner(t);
  t.Log(
      "Error.  There is not enough disk space available on the drive where\n"
      "Vintrel Professional is installed to apply this mendra.\n");
  ExpectOutput(r, 1, t);
  ExpectTree(before);
}

// An unattended run whose export stops at the first catalogue entry with the
// fatal error `error`.
Transcript ExportStoppedAtFirstEntry(const std::string& error) {
  Transcript t;
  Preamble(t, true);
  t.logging = true;
  t.Log("Exporting file patches....\n");
  t.Log(std::string("\tExporting patch for file ") + FileCatalogue[0].Name + "....");
  t.Log("\nFatal error.  " + error + "\n");
  t.Log("I/O error occurred\n");
  return t;
}

// A file where the work folder should go: no patch can be written.
TEST_F(EndToEnd, ExportFailsWhenThePatchCannotBeWritten) {
  const Package& p = Small();
  Lay(p);
  WriteFile(install / kWorkHost, "left by someone else");
  Tree before = Snapshot(install);
  ChildResult r = Run(p.exe, {"/U"});
  ExpectOutput(
      r, 1, ExportStoppedAtFirstEntry("Can't open '" + PatchPath(FileCatalogue[0].Name) + "' for writing."));
  Tree expected = before;
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// Flips a byte inside the bytes of resource `id` of a packed utility, leaving
// the bundle's table sound. Returns false when the resource is not found.
bool DamageResource(std::string& image, uint32_t id) {
  if (image.size() < 32) return false;
  const size_t trailer = image.size() - 32;
  const size_t entrySize = BUNDLE_ENTRY_SIZE;  // type, identifier, offset, stored size, ...
  uint32_t count = Le32At(image, trailer + 12);
  uint64_t bundleSize = Le32At(image, trailer + 16) | (uint64_t{Le32At(image, trailer + 20)} << 32);
  if (bundleSize > image.size() || uint64_t{count} * entrySize > trailer) return false;
  size_t bundleStart = image.size() - bundleSize;
  size_t table = trailer - count * entrySize;
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = table + i * entrySize;
    if (Le32At(image, entry + 4) != id) continue;
    image[bundleStart + Le32At(image, entry + 8) + Le32At(image, entry + 12) / 2] ^= 0x10;
    return true;
  }
  return false;
}

void PutLe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

// How the compressed bytes of a resource can be wrong while the bundle's
// checks of its table and its stored bytes still hold.
enum class Fault { ByteChanged, CutShort, OtherSize };

// The stub and the package of `dir`, resource `id` stored by `method`
// (whichever the packer would choose), the others as they are.
std::string WithResourceIn(const fs::path& dir, uint32_t id, BundleMethod method) {
  std::string image = ReadFile(E2E_BUILD_DIR "/bin/mendra");
  std::map<uint32_t, std::string> files;
  for (const auto& file : fs::directory_iterator(dir))
    files[uint32_t(std::stoul(file.path().filename().string()))] = ReadFile(file.path());
  std::vector<BundleEntry> entries;
  for (const auto& [resource, bytes] : files) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<uint8_t> stored(data, data + bytes.size());
    BundleMethod used = resource == id ? method : BundleMethod::Stored;
    if (used != BundleMethod::Stored && !BundleEncode(used, data, bytes.size(), &stored)) return "";
    entries.push_back({256, resource, 0, uint32_t(stored.size()), BundleCrc32(stored.data(), stored.size()),
                       used, uint32_t(bytes.size()), BundleCrc32(data, bytes.size())});
    image.append(stored.begin(), stored.end());
  }
  std::vector<uint8_t> tail;
  if (!BundleTail(entries.data(), entries.size(), &tail)) return "";
  return image.append(tail.begin(), tail.end());
}

// Gives resource `id` of a packed utility the fault and makes the checks
// match again, so that only decoding it can tell. "" when the resource is
// not found or not compressed.
std::string WithFault(std::string image, uint32_t id, Fault fault) {
  const size_t trailer = image.size() - 32;
  const uint32_t count = Le32At(image, trailer + 12);
  const size_t table = trailer - size_t{count} * BUNDLE_ENTRY_SIZE;
  const size_t bundleStart = image.size() - Le32At(image, trailer + 16);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = table + i * BUNDLE_ENTRY_SIZE;
    if (Le32At(image, entry + 4) != id || Le32At(image, entry + 20) == uint32_t(BundleMethod::Stored))
      continue;
    const size_t data = bundleStart + Le32At(image, entry + 8);
    const uint32_t stored = Le32At(image, entry + 12);
    switch (fault) {
      case Fault::ByteChanged:
        image[data + stored / 2] ^= 0x08;
        break;
      case Fault::CutShort:
        PutLe32(image, entry + 12, stored - 2);
        break;
      case Fault::OtherSize:
        PutLe32(image, entry + 24, Le32At(image, entry + 24) + 4);
        break;
    }
    PutLe32(image, entry + 16,
            BundleCrc32(reinterpret_cast<const uint8_t*>(image.data() + data), Le32At(image, entry + 12)));
    PutLe32(image, trailer + 28,
            BundleCrc32(reinterpret_cast<const uint8_t*>(image.data() + table), count * BUNDLE_ENTRY_SIZE));
    return image;
  }
  return "";
}

// A patch resource whose bytes were damaged inside the utility cannot be
// had: the export stops there and keeps the patches written before it.
TEST_F(EndToEnd, ExportFailsOnADamagedResource) {
  const Package& p = Small();
  Lay(p);
  const int32_t damaged = 1002;
  fs::path exe = root / "mendra-damaged";
  std::string image = ReadFile(p.exe);
  ASSERT_TRUE(DamageResource(image, damaged));
  WriteFile(exe, image);
  fs::permissions(exe, fs::perms::owner_all);
  Tree before = Snapshot(install);
  ChildResult r = Run(exe, {"/U"});
  Transcript t;
  Preamble(t, true);
  t.logging = true;
  t.Log("Exporting file patches....\n");
  Tree expected = before;
  expected[kWorkHost] = Folder();
  expected[kWorkHost + "/PATCHED"] = Folder();
  expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
  for (const CatalogueEntry& e : FileCatalogue) {
    t.Log(std::string("\tExporting patch for file ") + e.Name + "....");
    if (e.ResourceId == damaged) {
      t.Log("\nFatal error.  Can't get resource " + std::to_string(damaged) + " for export.\n");
      t.Log("I/O error occurred\n");
      break;
    }
    if (!p.patched.count(e.ResourceId)) {
      t.Log("no patch necessary\n");
      continue;
    }
    t.Log("OK\n");
    std::string patch = PatchPath(e.Name);
    TreeEntry exported = FileFrom(p.dir / (std::to_string(e.ResourceId) + ".zpf"));
    exported.anyTime = true;
    expected[kWorkHost + "/PATCHED/" + patch.substr(patch.find_last_of('\\') + 1)] = exported;
  }
  ExpectOutput(r, 1, t);
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// A utility whose package cannot be read whole is a damaged package, never
// one without patches: the export stops at the first entry and nothing is
// deleted, backed up, patched or installed. Backup copies left by an earlier
// run stay as they are.
TEST_F(EndToEnd, DamagedOrMissingPackageStopsTheExport) {
  const Package& p = Small();
  const std::string image = ReadFile(p.exe);
  const uint32_t first = uint32_t(FileCatalogue[0].ResourceId);
  const std::string zstd = WithResourceIn(p.dir, first, BundleMethod::Zstd);
  const std::string lzma2 = WithResourceIn(p.dir, first, BundleMethod::Lzma2);
  const struct {
    const char* what;
    std::string exe;
  } cases[] = {
      {"resource table damaged", image.substr(0, image.size() - 33) + char(image[image.size() - 33] ^ 0x5A) +
                                     image.substr(image.size() - 32)},
      {"cut short by a few bytes", image.substr(0, image.size() - 5)},
      {"no package at all", ReadFile(E2E_BUILD_DIR "/bin/mendra")},
      {"first patch in zstd: a compressed byte changed", WithFault(zstd, first, Fault::ByteChanged)},
      {"first patch in zstd: compressed bytes cut short", WithFault(zstd, first, Fault::CutShort)},
      {"first patch in zstd: decodes to another size", WithFault(zstd, first, Fault::OtherSize)},
      {"first patch in LZMA2: a compressed byte changed", WithFault(lzma2, first, Fault::ByteChanged)},
      {"first patch in LZMA2: compressed bytes cut short", WithFault(lzma2, first, Fault::CutShort)},
      {"first patch in LZMA2: decodes to another size", WithFault(lzma2, first, Fault::OtherSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.exe.empty());
    std::error_code ec;
    fs::remove_all(drive, ec);
    Lay(p);
    // An earlier run's backups: one of a file with a patch, one without.
    for (const char* name : {FileCatalogue[0].Name, FileCatalogue[1].Name}) {
      fs::create_directories(install / kWorkHost);
      WriteFile(install / kWorkHost / HostName(name), "backup of an earlier run");
    }
    fs::path exe = root / "mendra-damaged";
    WriteFile(exe, c.exe);
    fs::permissions(exe, fs::perms::owner_all);
    Tree before = Snapshot(install);
    ChildResult r = Run(exe, {"/U"});
    ExpectOutput(r, 1,
                 ExportStoppedAtFirstEntry("Can't get resource " +
                                           std::to_string(FileCatalogue[0].ResourceId) + " for export."));
    Tree expected = before;
    expected[kWorkHost + "/PATCHED"] = Folder();
    expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }
}

// The version check stops the update before anything is backed up or
// changed: an installed file that is not the old revision, or a patch whose
// header cannot be read.
TEST_F(EndToEnd, VersionCheckStopsBeforeAnythingChanges) {
  const Package& p = Small();
  const int32_t id = 1002;
  const char* name = NameOf(id);
  struct Case {
    const char* what;
    bool damagedHeader;
    CheckStop stop;
  } cases[] = {
      {"installed file of another revision", false, {name, ""}},
      {"patch with a damaged magic",
       true,
       {name, "\nError, ZPF_ReadHead() -1, " + PatchPath(name) + ", error 'Invalid ZPF file!'\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(root / "package", ec);
    Lay(p);
    fs::path exe = p.exe;
    if (c.damagedHeader) {
      exe = Repack(p, [&](const fs::path& dir) {
        fs::path zpf = dir / (std::to_string(id) + ".zpf");
        std::string bytes = ReadFile(zpf);
        bytes[0] = 'X';
        WriteFile(zpf, bytes);
      });
    } else {
      std::string content = ReadFile(install / name);
      content[content.size() / 2] ^= 0x01;
      WriteFile(install / name, content);
    }
    Tree before = Snapshot(install);
    ChildResult r = Run(exe, {"/U"});
    Transcript t;
    Preamble(t, true);
    t.logging = true;
    ExportPhase(t, p.patched);
    CheckPhase(t, ActiveIds(p), {}, c.stop);
    ExpectOutput(r, 1, t);
    // The patch files are deleted; the staging folder cannot be removed since
    // its VNTBACK subfolder is only removed after success.
    Tree expected = before;
    expected[kWorkHost] = Folder();
    expected[kWorkHost + "/PATCHED"] = Folder();
    expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }
}

// Run twice: the second run finds the new revision and stops at the version
// check: the installed files and the backups of the changed files stay as
// the first run left them.
TEST_F(EndToEnd, SecondRunOverAnUpdatedInstallationStopsAtTheVersionCheck) {
  const Package& p = Small();
  Transcript first = ExpectFullSuccess(p);
  Tree afterFirst = Snapshot(install);
  ChildResult r = Run(p.exe, {"/U"});
  Transcript t;
  t.log = first.log;
  Preamble(t, true);
  t.logging = true;
  ExportPhase(t, p.patched);
  CheckPhase(t, ActiveIds(p), {}, {FileCatalogue[0].Name, ""});
  ExpectOutput(r, 1, t);  // the log holds both runs, each with its header
  // The export phase drops the entries without a patch and deletes their
  // backup copies (equal to the installed files, which stay as they are).
  Tree expected = afterFirst;
  for (const CatalogueEntry& e : FileCatalogue)
    if (!p.patched.count(e.ResourceId)) expected.erase(kWorkHost + "/" + HostName(e.Name));
  expected[kWorkHost + "/PATCHED"] = Folder();
  expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// An installation without the VNTBACK component and without one module: the
// absent files are dropped and the rest is updated.
TEST_F(EndToEnd, MissingInstalledFilesAreDropped) {
  const Package& p = Small();
  Lay(p);
  fs::remove_all(install / "VNTBACK");
  const char* missingModule = NameOf(1012);
  fs::remove(install / missingModule);
  Tree before = Snapshot(install);
  std::set<std::string> absent = {missingModule};
  std::map<std::string, std::string> backup = {{missingModule, "not found"}};
  for (const CatalogueEntry& e : FileCatalogue) {
    if (std::string(e.Name).rfind("VNTBACK\\", 0) != 0) continue;
    absent.insert(e.Name);
    backup[e.Name] = "failed";  // its folder is missing
  }
  ChildResult r = Run(p.exe, {"/U"});
  Transcript t;
  Preamble(t, true);
  t.logging = true;
  std::set<int32_t> active = ActiveIds(p, absent);
  ExportPhase(t, p.patched);
  CheckPhase(t, ActiveIds(p), absent);
  BackupPhase(t, backup);
  PatchPhase(t, p, active);
  InstallPhase(t, active);
  ScriptPhase(t);
  SuccessText(t);
  ExpectOutput(r, 0, t);
  ExpectUpdatedTree(before, p, active);
}

// Two ways a patch fails: a backup copy that is not the installed file
// (a folder left at its place), and a patch whose data area is damaged while
// its header is sound.
TEST_F(EndToEnd, PatchFailureStopsAndKeepsTheInstallation) {
  const Package& p = Small();
  const int32_t failing = 1002;
  const char* name = NameOf(failing);
  struct Case {
    const char* what;
    bool damagedBackup;
    PatchFailure failure;
  } cases[] = {
      {"damaged backup", true, {failing, false, 6, "Incorrect OLD file!"}},
      {"damaged patch data", false, {failing, true, 9, "General failure: NEW file corrupted!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(root / "package", ec);
    Lay(p);
    fs::path exe = p.exe;
    if (c.damagedBackup) {
      fs::create_directories(install / kWorkHost / name);
    } else {
      exe = Repack(p, [&](const fs::path& dir) {
        fs::path zpf = dir / (std::to_string(failing) + ".zpf");
        std::string bytes = ReadFile(zpf);
        uint32_t dataOffset = Le32At(bytes, 0x37);
        ASSERT_LT(dataOffset, bytes.size()) << "the patch has no data area to damage";
        bytes[dataOffset] ^= 0x40;
        WriteFile(zpf, bytes);
      });
    }
    Tree before = Snapshot(install);
    ChildResult r = Run(exe, {"/U"});
    Transcript t;
    Preamble(t, true);
    t.logging = true;
    std::set<int32_t> active = ActiveIds(p);
    ExportPhase(t, p.patched);
    CheckPhase(t, active, {});
    BackupPhase(t, c.damagedBackup ? std::map<std::string, std::string>{{name, "failed"}}
                                   : std::map<std::string, std::string>{});
    PatchPhase(t, p, active, c.failure);
    ExpectOutput(r, 1, t);
    // Staged results of the entries before the failing one stay; the patch
    // files are deleted; the installation is untouched.
    Tree expected = before;
    AddBackups(expected, before);
    std::set<int32_t> staged;
    for (int32_t id : active)
      if (id < failing) staged.insert(id);
    AddStaged(expected, p, staged);
    if (c.damagedBackup) {
      expected[kWorkHost + "/" + name] = Folder();
    } else {
      TreeEntry built = FileFrom(p.source / "new" / name);  // carries the patch's time
      built.anyContent = true;
      expected[kWorkHost + "/PATCHED/" + name] = built;
    }
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }
}

// The operations of a run as the fault shim traces them: "number call argument".
std::vector<std::pair<std::string, std::string>> ReadTrace(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    size_t call = line.find(' ') + 1, argument = line.find(' ', call);
    if (call == 0 || argument == std::string::npos) continue;
    calls.emplace_back(line.substr(call, argument - call), line.substr(argument + 1));
  }
  return calls;
}

// A run of the package under the fault shim, with its settings.
ChildResult RunWithShim(const Package& p, const fs::path& drive, const fs::path& root,
                        std::vector<std::pair<std::string, std::string>> settings) {
  settings.emplace_back("LD_PRELOAD", MENDRA_FAULT_SHIM);
  settings.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  ChildSpec spec;
  spec.argv = {p.exe.string(), "/U"};
  spec.env = settings;
  spec.env.emplace_back("OS2_DRIVE_V", drive.string());
  spec.env.emplace_back("LIBPATH", kInstall);
  spec.cwd = root;
  return RunChild(spec);
}

// The number (counting fsyncs only) of the fsync right after an open of the
// path that ends in `opened`; 0 when there is none.
int FlushAfterOpen(const fs::path& trace, const std::string& opened) {
  int flushes = 0;
  bool justOpened = false;
  for (const auto& [call, argument] : ReadTrace(trace)) {
    if (call == "fsync") ++flushes;
    if (justOpened && call == "fsync") return flushes;
    justOpened = (call == "open" || call == "openat") && argument.size() > opened.size() &&
                 argument.compare(argument.size() - opened.size(), opened.size(), opened) == 0;
  }
  return 0;
}

// The backup copies, staged results and exported scripts are flushed at one
// barrier after the export of the scripts, each file and then each folder;
// the recovery script copies the staged results after a crash, and the
// backups are the only old revisions once the installation begins. A flush
// that fails there stops the update with the installation as it was and no
// recovery script. A traced run finds the flush; the next run fails exactly
// that one.
TEST_F(EndToEnd, AWorkFileOrFolderThatCannotBeWrittenToDiskStopsTheUpdate) {
  const Package& p = Small();
  std::set<int32_t> active = ActiveIds(p);
  ASSERT_GE(active.size(), 2u);
  const char* name = NameOf(*std::next(active.begin()));
  const struct {
    const char* what;
    std::string opened;  // the end of the path opened just before the fsync
    std::string message;
  } cases[] = {
      {"a staged result", "/" + kWorkHost + "/PATCHED/" + HostName(name),
       "\nFatal Error.  Could not write file " + kWork + "\\PATCHED\\" + name + " to disk.\n"},
      {"a backup copy", "/" + kWorkHost + "/" + HostName(name),
       "\nFatal Error.  Could not write file " + kWork + "\\" + name + " to disk.\n"},
      {"the patched folder", "/" + kWorkHost + "/PATCHED/.",
       "\nFatal Error.  Could not write directory " + kWork + "\\PATCHED to disk.\n"},
  };
  const fs::path trace = root / "trace.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    Lay(p);
    ASSERT_EQ(RunWithShim(p, drive, root, {{"MENDRA_FAULT_TRACE", trace.string()}}).status, 0);
    int flush = FlushAfterOpen(trace, c.opened);
    ASSERT_NE(flush, 0) << "no flush of " << c.opened << " in the trace";

    fs::remove_all(drive, ec);
    Lay(p);
    Tree before = Snapshot(install);
    ChildResult r = RunWithShim(p, drive, root,
                                {{"MENDRA_FAULT_CALL", "fsync"},
                                 {"MENDRA_FAULT_AT", std::to_string(flush)},
                                 {"MENDRA_FAULT_ERRNO", "EIO"}});
    // The backups and staged results stay, the one not flushed too; the
    // exported scripts go; the installation is untouched.
    ExpectStoppedBeforeInstalling(r, p, active, before, c.message);
  }
}

bool RunRecoveryScript(const std::string& script, const fs::path& drive);

// Each installed file is flushed before its rename, and the installation's
// folders once after the last script: until then the recovery script must
// stay. A failure there leaves it, and it completes the update.
TEST_F(EndToEnd, AnInstallationFolderThatCannotBeWrittenToDiskKeepsTheRecoveryScript) {
  const Package& p = Small();
  std::set<int32_t> active = ActiveIds(p);
  Lay(p);
  const fs::path trace = root / "trace.txt";
  ASSERT_EQ(RunWithShim(p, drive, root, {{"MENDRA_FAULT_TRACE", trace.string()}}).status, 0);
  int flush = FlushAfterOpen(trace, "/VINTREL/VNTBACK/.");
  ASSERT_NE(flush, 0) << "no flush of the installation's VNTBACK folder in the trace";

  std::error_code ec;
  fs::remove_all(drive, ec);
  Lay(p);
  ChildResult r = RunWithShim(p, drive, root,
                              {{"MENDRA_FAULT_CALL", "fsync"},
                               {"MENDRA_FAULT_AT", std::to_string(flush)},
                               {"MENDRA_FAULT_ERRNO", "EIO"}});
  Transcript t = UnattendedThroughPatching(p, active);
  InstallPhase(t, active);
  ScriptPhase(t);
  t.Log("\nFatal Error.  Could not write directory " + kInstall + "\\VNTBACK to disk.\n");
  RecoveryText(t);
  ExpectOutput(r, 1, t);
  EXPECT_EQ(ReadFile(install / "MENDRA2.CMD"), WithCrLf(RecoveryScript(active)));
  ASSERT_TRUE(RunRecoveryScript(ReadFile(install / "MENDRA2.CMD"), drive));
  for (int32_t id : active) {
    std::string file = HostName(NameOf(id));
    EXPECT_EQ(ReadFile(install / file), ReadFile(p.source / "new" / file)) << file;
  }
}

// The installation's VNTBACK folder takes no new file: the files before it
// are installed, then the update stops, writes the recovery script and keeps
// the staged results for it.
TEST_F(EndToEnd, InstallationFailureWritesTheRecoveryScript) {
  const Package& p = Small();
  Lay(p);
  std::string why;
  if (!LockInstalledBackupFolder(&why)) GTEST_SKIP() << why;
  Tree before = Snapshot(install);
  ChildResult r = Run(p.exe, {"/U"});
  std::set<int32_t> active = ActiveIds(p);
  int32_t firstLocked = FirstActiveInBackupFolder(active);
  ExpectInstallationStoppedAtBackupFolder(r, p, true);

  EXPECT_EQ(ReadFile(install / "MENDRA2.CMD"), WithCrLf(RecoveryScript(active)));

  // Installed: the files before the first VNTBACK entry.
  std::set<int32_t> installed;
  for (const CatalogueEntry& e : FileCatalogue) {
    if (e.ResourceId == firstLocked) break;
    if (active.count(e.ResourceId)) installed.insert(e.ResourceId);
  }
  Tree expected = before;
  AddBackups(expected, before);
  AddStaged(expected, p, active);
  AddExportedScripts(expected, p);
  AddInstalled(expected, p, installed);
  expected["Mendra.Log"] = AnyFile();
  expected["MENDRA2.CMD"] = AnyFile();
  ExpectTree(expected);
}

// A package whose fourth script is missing, empty or no command script:
// every script is exported and proved before the installation, so the
// update stops while every installed file is still old.
TEST_F(EndToEnd, ABadScriptStopsTheUpdateBeforeAnythingIsInstalled) {
  const Package& p = Small();
  const CatalogueEntry& bad = ScriptCatalogue[3];
  const std::string notAScript = std::string("Fatal Error.  File ") + bad.Name + " exported to directory " +
                                 kWork + " is not a command script.\n";
  struct Case {
    const char* what;
    bool remove;
    std::string content;
    std::string message;
  } cases[] = {
      {"missing", true, "",
       std::string("Fatal Error.  Could not export file ") + bad.Name + " to directory " + kWork + ".\n"},
      {"empty", false, "", notAScript},
      {"damaged", false, std::string("\0\0\0garbage", 10), notAScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(root / "package", ec);
    Lay(p);
    fs::path exe = Repack(p, [&](const fs::path& dir) {
      fs::path script = dir / (std::to_string(bad.ResourceId) + ".cmd");
      if (c.remove) {
        fs::remove(script);
      } else {
        WriteFile(script, c.content);
      }
    });
    Tree before = Snapshot(install);
    ChildResult r = Run(exe, {"/U"});
    // The staged results stay, as after any failure before the
    // installation; the scripts exported before the bad one go.
    ExpectStoppedBeforeInstalling(r, p, ActiveIds(p), before, c.message);
  }
}

// The scripts of the package run under a REXX interpreter and tell what
// they would register.
TEST_F(EndToEnd, PackageScriptsRunUnderRexx) {
  const Package& p = Small();
  if (access("/usr/bin/rexx", X_OK) != 0) GTEST_SKIP() << "no REXX interpreter (/usr/bin/rexx)";
  for (const CatalogueEntry& e : ScriptCatalogue) {
    SCOPED_TRACE(e.Name);
    fs::path script = p.dir / (std::to_string(e.ResourceId) + ".cmd");
    std::string text = ReadFile(script);
    EXPECT_EQ(text.rfind("/*", 0), 0u) << "a command script begins with a comment";
    EXPECT_GE(text.size(), 1500u);
    EXPECT_LE(text.size(), 7200u);
    ChildResult r = RunChild({{"/usr/bin/rexx", script.string(), "V:\\VINTREL"}, {}, "", {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Would register"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("V:\\VINTREL"), std::string::npos) << r.out;
  }
}

// ---- A way forward after every failure, and nothing lost ----

// After an update, the product module is put back to its old revision and
// another updated file is moved away; the update runs again. The version
// check drops the moved file's entry but keeps its backup copy, the only
// copy of its old revision left; the run stops at the next file.
TEST_F(EndToEnd, RerunAfterAFileWasMovedAwayKeepsItsOldRevision) {
  const Package& p = Small();
  ExpectFullSuccess(p);
  const std::string module = FileCatalogue[0].Name;
  ASSERT_TRUE(p.patched.count(FileCatalogue[0].ResourceId));
  std::vector<std::string> patchedNames;
  for (const CatalogueEntry& e : FileCatalogue)
    if (p.patched.count(e.ResourceId)) patchedNames.push_back(e.Name);
  ASSERT_GE(patchedNames.size(), 3u);
  const std::string moved = patchedNames[1];
  fs::copy_file(install / kWorkHost / module, install / module, fs::copy_options::overwrite_existing);
  fs::rename(install / HostName(moved.c_str()), root / "moved");
  Tree afterFirst = Snapshot(install);

  ChildResult r = Run(p.exe, {"/U"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\tChecking " + module + "....OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tChecking " + moved + "....file not processed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The file '" + patchedNames[2] + "' is not the proper revision.\n"), std::string::npos)
      << r.out;
  // The old revision stays; the backups of the unchanged files go, since
  // the installed files hold their bytes.
  Tree expected = afterFirst;
  for (const CatalogueEntry& e : FileCatalogue)
    if (!p.patched.count(e.ResourceId)) expected.erase(kWorkHost + "/" + HostName(e.Name));
  expected[kWorkHost + "/PATCHED"] = Folder();
  expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
  EXPECT_EQ(ReadFile(install / kWorkHost / HostName(moved.c_str())),
            ReadFile(p.source / "old" / HostName(moved.c_str())));
}

// A power loss before the barrier leaves an earlier run's backup copy cut
// short, garbled or empty, the installation all old. The next run proves the
// installed file old, replaces the copy and completes the update.
TEST_F(EndToEnd, ABackupTornByAPowerLossDoesNotStopTheNextRun) {
  const Package& p = Small();
  const std::string module = NameOf(*ActiveIds(p).begin());
  const std::string component = NameOf(FirstActiveInBackupFolder(ActiveIds(p)));
  struct Case {
    const char* what;
    std::string name;
    std::function<std::string(const std::string& old)> tear;
  };
  const Case cases[] = {
      {"cut short", module, [](const std::string& old) { return old.substr(0, old.size() / 2); }},
      {"garbled", component, [](const std::string& old) { return std::string(old.size(), '\xA5'); }},
      {"empty", module, [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    Lay(p);
    Tree before = Snapshot(install);
    const fs::path copy = install / kWorkHost / HostName(c.name.c_str());
    fs::create_directories(copy.parent_path());
    WriteFile(copy, c.tear(ReadFile(install / HostName(c.name.c_str()))));

    ChildResult r = Run(p.exe, {"/U"});
    ExpectOutput(r, 0, FullSuccess(p, true, true, {{c.name, "earlier copy replaced"}}));
    ExpectUpdatedTree(before, p, ActiveIds(p));
  }
}

// Without a recovery script in place (a folder of its name), the
// installation does not begin: the run stops with every installed file
// old, so no warning sends the user to copy files by hand.
TEST_F(EndToEnd, NoInstallationWithoutTheRecoveryScriptInPlace) {
  const Package& p = Small();
  Lay(p);
  fs::create_directories(install / "MENDRA2.CMD");
  std::string why;
  if (!LockInstalledBackupFolder(&why)) GTEST_SKIP() << why;
  Tree before = Snapshot(install);
  ChildResult r = Run(p.exe, {"/U"});
  ExpectInstallationStoppedAtBackupFolder(r, p, false);
  Tree expected = before;
  AddBackups(expected, before);
  AddStaged(expected, p, ActiveIds(p));
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// What a recovery script does from a command-line boot, on this host: each
// COPY in order (the first that fails ends it), each ERASE.
bool RunRecoveryScript(const std::string& script, const fs::path& drive) {
  auto host = [&](std::string os2) {
    for (char& c : os2)
      if (c == '\\') c = '/';
    return drive / os2.substr(3);  // "V:/"
  };
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command, from, to;
    words >> command >> from >> to;
    std::error_code ec;
    if (command == "COPY") {
      fs::copy_file(host(from), host(to), fs::copy_options::overwrite_existing, ec);
      if (ec) return false;
    } else if (command == "ERASE") {
      fs::remove(host(from), ec);
    }
  }
  return true;
}

// A script that can be neither copied nor replaced (an immutable file) fails
// the last phase after every product file is installed: the recovery script
// stays, copies the scripts too, and finishes the update.
TEST_F(EndToEnd, AScriptInstallationFailureKeepsTheRecoveryScript) {
  const Package& p = Small();
  if (geteuid() != 0) GTEST_SKIP() << "making a file immutable (chattr +i) needs root";
  Lay(p);
  const CatalogueEntry& locked = ScriptCatalogue[2];
  fs::path lockedPath = install / locked.Name;
  ChildResult lock = RunChild({{"/usr/bin/chattr", "+i", lockedPath.string()}, {}, "", {}});
  if (lock.status != 0) GTEST_SKIP() << "cannot make a file immutable here: " << lock.err;
  undo.push_back([lockedPath] { RunChild({{"/usr/bin/chattr", "-i", lockedPath.string()}, {}, "", {}}); });
  Tree before = Snapshot(install);

  ChildResult r = Run(p.exe, {"/U"});
  std::set<int32_t> active = ActiveIds(p);
  Transcript t = UnattendedThroughPatching(p, active);
  InstallPhase(t, active);
  t.Log("Updating files....\n");
  for (const CatalogueEntry& e : ScriptCatalogue) {
    t.Log(std::string("\tUpdating file [") + e.Name + "]....");
    if (&e == &locked) break;
    t.Log("OK\n");
  }
  t.Log("I/O error occurred\n");
  t.Log(std::string("Error.  Could not find copy or replace file ") + locked.Name + ".\n");
  RecoveryText(t);
  ExpectOutput(r, 1, t);
  EXPECT_EQ(ReadFile(install / "MENDRA2.CMD"), WithCrLf(RecoveryScript(active)));
  Tree expected = before;
  AddBackups(expected, before);
  AddStaged(expected, p, active);
  AddExportedScripts(expected, p);
  AddInstalled(expected, p, active);
  AddScripts(expected, p, 2);
  expected["Mendra.Log"] = AnyFile();
  expected["MENDRA2.CMD"] = AnyFile();
  ExpectTree(expected);

  // The way forward: once the script may be written, the recovery script
  // brings every file and script to the new revision.
  RunChild({{"/usr/bin/chattr", "-i", lockedPath.string()}, {}, "", {}});
  ASSERT_TRUE(RunRecoveryScript(ReadFile(install / "MENDRA2.CMD"), drive));
  for (int32_t id : active)
    EXPECT_EQ(ReadFile(install / HostName(NameOf(id))), ReadFile(p.source / "new" / HostName(NameOf(id))));
  for (const CatalogueEntry& e : ScriptCatalogue)
    EXPECT_EQ(ReadFile(install / e.Name), ReadFile(p.source / "new" / e.Name)) << e.Name;
}

// A well-formed package that carries no patch at all (scripts only, or
// nothing) is refused before anything is written: run over an updated
// installation it would replace the backups of the old revision.
TEST_F(EndToEnd, APackageWithoutPatchesIsRefusedBeforeAnythingIsWritten) {
  const Package& p = Small();
  ExpectFullSuccess(p);
  Tree afterUpdate = Snapshot(install);
  for (bool keepScripts : {true, false}) {
    SCOPED_TRACE(keepScripts ? "scripts only" : "no resources");
    std::error_code ec;
    fs::remove_all(root / "package", ec);
    fs::path exe = Repack(p, [&](const fs::path& dir) {
      for (const auto& entry : fs::directory_iterator(dir))
        if (!keepScripts || entry.path().extension() == ".zpf") fs::remove(entry.path());
    });
    ChildResult r = Run(exe, {"/U"});
    Transcript t;
    Banner(t);
    t.Log("Error.  This mendra carries no file patches; it cannot update Vintrel Professional.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, t.console);
    ExpectTree(afterUpdate);
  }
}

// Mounts a tmpfs of `bytes` at `at`, unmounted at tear down; false (with the
// reason in *why) where that cannot be done here.
bool MountSmallFileSystem(const fs::path& at, uintmax_t bytes, std::vector<std::function<void()>>* undo,
                          std::string* why) {
  if (geteuid() != 0) {
    *why = "mounting a small tmpfs needs root";
    return false;
  }
  fs::create_directories(at);
  ChildResult m =
      RunChild({{"/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tmpfs", at.string()},
                {},
                "",
                {}});
  if (m.status != 0) {
    *why = "cannot mount a tmpfs here: " + m.err;
    return false;
  }
  undo->push_back([at] { RunChild({{"/bin/umount", at.string()}, {}, "", {}}); });
  return true;
}

uintmax_t BytesBelow(const fs::path& folder) {
  uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

const char kNoSpace[] =
    "Error.  There is not enough disk space available on the drive where\n"
    "Vintrel Professional is installed to apply this mendra.\n";

// More than 5 MiB free, but far less than the full package needs (a backup
// of every file and every staged result at once): refused before anything
// is written, instead of failing part-way as a "corrupted" file.
TEST_F(EndToEnd, ADriveWithLessRoomThanThePackageNeedsIsRefused) {
  const Package* p = FullPackage();
  ASSERT_NE(p, nullptr) << "the full demo package could not be built";
  std::string why;
  const uintmax_t installation = BytesBelow(p->source / "old");
  if (!MountSmallFileSystem(drive, installation + 10 * 1024 * 1024, &undo, &why)) GTEST_SKIP() << why;
  Lay(*p);
  Tree before = Snapshot(install);
  ChildResult r = Run(p->exe, {"/U"});
  Transcript t;
  Banner(t);
  t.Log(kNoSpace);
  ExpectOutput(r, 1, t);
  ExpectTree(before);
}

// A typed path without a drive letter, rooted ("\x") or in network form
// ("\\x"), lies wherever the host maps it: its free space is asked there,
// not in the current folder.
TEST_F(EndToEnd, ARootedPathIsCheckedOnTheFileSystemWhereItLies) {
  const Package& p = Small();
  std::string why;
  if (!MountSmallFileSystem(drive, BytesBelow(p.source / "old") + 4 * 1024 * 1024, &undo, &why)) {
    GTEST_SKIP() << why;
  }
  Lay(p);
  Tree before = Snapshot(install);
  std::string rooted = install.string();
  for (char& c : rooted)
    if (c == '/') c = '\\';
  for (const std::string& typed : {rooted, "\\" + rooted}) {
    SCOPED_TRACE(typed);
    ChildResult r = Run(p.exe, {"/U"}, typed + "\n", false);
    Transcript t;
    Banner(t);
    t.Say("\nNote: path for VNTLCOMN.DLL not found by loading DLL.\n\n");
    t.Say("Enter path to Vintrel installation: \n");
    t.Log(kNoSpace);
    ExpectOutput(r, 1, t);
    ExpectTree(before);
  }
}

// ---- Planted symbolic links ----
//
// Someone who may write into the installation plants a link where the update
// writes, pointing to a file or folder outside it. The utility must never
// write through it: the target keeps its bytes, times and mode.

struct OutsideState {
  Tree tree;
  std::map<std::string, mode_t> modes;
};

OutsideState Observe(const fs::path& folder) {
  OutsideState state;
  state.tree = Snapshot(folder);
  for (const auto& [path, entry] : state.tree) {
    struct stat st {};
    lstat((folder / path).c_str(), &st);
    state.modes[path] = st.st_mode;
  }
  return state;
}

class PlantedLinks : public EndToEnd {
 protected:
  fs::path outside;

  void SetUp() override {
    EndToEnd::SetUp();
    outside = root / "outside";
    fs::create_directories(outside);
  }

  // A file outside the installation with `mode`, and a link to it at `at`.
  void PlantFileLink(const fs::path& at, const std::string& content, mode_t mode) {
    fs::path target = outside / at.filename();
    WriteFile(target, content);
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  bool IsLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

  void ExpectOutsideUntouched(const OutsideState& before) {
    OutsideState after = Observe(outside);
    EXPECT_EQ(CompareTrees(before.tree, after.tree), "");
    EXPECT_EQ(before.modes, after.modes);
  }

  void ExpectEveryFileNew(const Package& p) {
    for (int32_t id : ActiveIds(p)) {
      std::string name = HostName(NameOf(id));
      EXPECT_FALSE(IsLink(install / name)) << name;
      EXPECT_EQ(ReadFile(install / name), ReadFile(p.source / "new" / name)) << name;
    }
    for (const CatalogueEntry& e : ScriptCatalogue) {
      EXPECT_FALSE(IsLink(install / e.Name)) << e.Name;
      EXPECT_EQ(ReadFile(install / e.Name), ReadFile(p.source / "new" / e.Name)) << e.Name;
    }
  }
};

// Links where the update can do without writing through them: a staged
// result (removed before the engine builds the file anew), a backup copy and
// an installed script (each replaced by a file of its own), and the log
// (left alone: the run goes on without it). The update completes.
TEST_F(PlantedLinks, TheUpdateCompletesAndNoTargetIsWrittenThrough) {
  const Package& p = Small();
  ASSERT_TRUE(p.patched.count(FileCatalogue[0].ResourceId)) << "the first entry should carry a patch";
  const std::string first = FileCatalogue[0].Name;
  const std::string script = ScriptCatalogue[0].Name;
  struct Case {
    const char* what;
    std::string at;  // relative to the installation
    bool logged;     // the log can be written
  };
  const Case cases[] = {
      {"staged result", kWorkHost + "/PATCHED/" + first, true},
      {"backup copy", kWorkHost + "/" + first, true},
      {"installed script", script, true},
      {"log", "Mendra.Log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(outside);
    Lay(p);
    // The installed script's old text, so that its backup is the real one.
    std::string content = c.at == script ? ReadFile(install / script) : "outside the installation";
    if (c.at == script) fs::remove(install / script);
    PlantFileLink(install / c.at, content, 0444);
    OutsideState before = Observe(outside);

    ChildResult r = Run(p.exe, {"/U"});
    Transcript t = FullSuccess(p, true, c.logged);
    if (c.at == script) {
      // The copy declines a target that reads as read-only; the replacement
      // puts a file of its own in the link's place.
      const std::string copied = "[" + script + "]....OK\n", replaced = "[" + script + "]....Replaced\n";
      t.console.replace(t.console.find(copied), copied.size(), replaced);
      t.log.replace(t.log.find(copied), copied.size(), replaced);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t.console);
    if (c.logged) {
      EXPECT_EQ(MaskTimestamps(ReadFile(install / "Mendra.Log")), WithCrLf(t.log));
    }
    ExpectEveryFileNew(p);
    ExpectOutsideUntouched(before);
    if (!c.logged) {
      EXPECT_TRUE(IsLink(install / c.at));
    }
  }
}

// A link at a patch file's name: the export cannot write the patch and stops
// there, in its own words.
TEST_F(PlantedLinks, ALinkedPatchFileStopsTheExport) {
  const Package& p = Small();
  Lay(p);
  fs::create_directories(install / kWorkHost / "PATCHED");
  fs::path patch = install / kWorkHost / "PATCHED" / "VNTLCOMN.PAT";
  PlantFileLink(patch, "outside the installation", 0644);
  OutsideState before = Observe(outside);
  Tree tree = Snapshot(install);

  ChildResult r = Run(p.exe, {"/U"});
  ExpectOutput(
      r, 1, ExportStoppedAtFirstEntry("Can't open '" + PatchPath(FileCatalogue[0].Name) + "' for writing."));
  ExpectOutsideUntouched(before);
  EXPECT_TRUE(IsLink(patch));
  Tree expected = tree;
  expected[kWorkHost + "/PATCHED/VNTBACK"] = Folder();
  expected["Mendra.Log"] = AnyFile();
  ExpectTree(expected);
}

// A work folder, or the installation's own subfolder, that is a link to a
// folder elsewhere: the run refuses before it writes anything there.
TEST_F(PlantedLinks, ALinkedFolderIsRefusedBeforeAnythingIsWritten) {
  const Package& p = Small();
  struct Case {
    std::string linked;                // relative to the installation
    std::vector<std::string> present;  // real folders there before the run
    std::vector<std::string> made;     // folders the run makes before it refuses
    std::string os2;                   // the folder as the message names it
  };
  const Case cases[] = {
      {kWorkHost, {}, {}, kWork},
      {kWorkHost + "/PATCHED", {kWorkHost}, {}, kWork + "\\PATCHED"},
      {kWorkHost + "/VNTBACK", {kWorkHost}, {kWorkHost + "/PATCHED"}, kWork + "\\VNTBACK"},
      {kWorkHost + "/PATCHED/VNTBACK",
       {kWorkHost + "/PATCHED"},
       {kWorkHost + "/VNTBACK"},
       kWork + "\\PATCHED\\VNTBACK"},
      {"VNTBACK", {}, {}, kInstall + "\\VNTBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(outside, ec);
    Lay(p);
    // The folder the link points to holds files of the names the update
    // would write there.
    fs::path target = outside / "folder";
    if (c.linked == "VNTBACK") {
      fs::create_directories(outside);
      fs::rename(install / "VNTBACK", target);
    } else {
      fs::create_directories(target / "VNTBACK");
      WriteFile(target / "VNTLCOMN.DLL", "a file of that folder");
      WriteFile(target / "VNTLCOMN.PAT", "a file of that folder");
    }
    for (const std::string& folder : c.present) fs::create_directories(install / folder);
    fs::create_symlink(target, install / c.linked);
    OutsideState before = Observe(outside);
    Tree tree = Snapshot(install);

    ChildResult r = Run(p.exe, {"/U"});
    Transcript t;
    Preamble(t, true);
    t.logging = true;
    t.Log("Error.  The folder " + c.os2 +
          " is a symbolic link.  This mendra writes into no\n"
          "folder through a link; remove the link and run it again.\n");
    ExpectOutput(r, 1, t);
    ExpectOutsideUntouched(before);
    Tree expected = tree;
    for (const std::string& folder : c.made) expected[folder] = Folder();
    expected["Mendra.Log"] = AnyFile();
    ExpectTree(expected);
  }
}

// A link at the recovery script's name when the installation fails: a link
// to a file that may be replaced gives way to the script; one to a file
// that may not leaves no script, and nothing is installed without it.
TEST_F(PlantedLinks, ALinkedRecoveryScriptIsNeverWrittenThrough) {
  const Package& p = Small();
  struct Case {
    const char* what;
    mode_t mode;
    bool scriptWritten;
  };
  const Case cases[] = {{"writable target", 0644, true}, {"read-only target", 0444, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    undo.clear();
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(outside);
    Lay(p);
    std::string why;
    if (!LockInstalledBackupFolder(&why)) GTEST_SKIP() << why;
    PlantFileLink(install / "MENDRA2.CMD", "outside the installation", c.mode);
    OutsideState before = Observe(outside);

    ChildResult r = Run(p.exe, {"/U"});
    ExpectInstallationStoppedAtBackupFolder(r, p, c.scriptWritten);
    ExpectOutsideUntouched(before);
    EXPECT_EQ(IsLink(install / "MENDRA2.CMD"), !c.scriptWritten);
    if (c.scriptWritten) {
      EXPECT_EQ(ReadFile(install / "MENDRA2.CMD").rfind("COPY ", 0), 0u);
    }
  }
}

}  // namespace
