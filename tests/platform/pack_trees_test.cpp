// mendra-pack --old OLD --new NEW: the update built from two installation
// trees, run for real on a copy of OLD, and the check that proves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/tool_host.h"
#include "temp_drive.h"
#include "tests/platform/pack_support.h"

namespace {

constexpr time_t kOldTime = 1750062600;
constexpr time_t kNewTime = 1772446500;

// Product files of the trees: changed ones get a patch, VNTLBASE.DLL stays as
// it is, and the backup component (VNTBACK) is not installed.
const char* const kChanged[] = {"VNTLCOMN.DLL", "VNTLGRAF.DLL", "VNTLTEXT.DLL", "VINTREL.EXE", "VNTSRCH.DLL"};
const char* const kUnchanged = "VNTLBASE.DLL";

// Bytes that look like a module: a pseudo-random pattern with repeats.
std::string ModuleBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i % 64 < 40) ? char(i / 64 + seed) : char(state >> 24);
  }
  return bytes;
}

// The next revision: a few bytes changed and a few inserted.
std::string Edited(std::string bytes, uint32_t seed) {
  for (size_t at = 100 + seed; at < bytes.size(); at += 997) bytes[at] = char(bytes[at] ^ 0x5A);
  bytes.insert(bytes.size() / 2, "inserted in the new revision");
  return bytes;
}

struct ToolRun {
  int status;
  std::string output;
};

class PackTrees : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    MakeTrees();
  }

  void MakeTrees() {
    std::system(("rm -rf " + Host("old") + " " + Host("new") + " && mkdir " + Host("old") + " " + Host("new"))
                    .c_str());
    uint32_t seed = 1;
    for (const char* name : kChanged) {
      std::string old = ModuleBytes(20000 + 3000 * seed, seed);
      WriteTree("old", name, old);
      WriteTree("new", name, Edited(old, seed));
      ++seed;
    }
    WriteTree("old", kUnchanged, ModuleBytes(5000, 99));
    WriteTree("new", kUnchanged, ModuleBytes(5000, 99));
    for (const CatalogueEntry& script : ScriptCatalogue) {
      WriteTree("old", script.Name, ScriptText(std::string("old ") + script.Name));
      WriteTree("new", script.Name, ScriptText(std::string("new ") + script.Name));
    }
  }

  void WriteTree(const std::string& tree, const std::string& name, const std::string& content) {
    WriteHost(tree + "/" + name, content);
    struct utimbuf times = {0, tree == "old" ? kOldTime : kNewTime};
    utime(Host(tree + "/" + name).c_str(), &times);
  }

  ToolRun Pack(const std::string& arguments, const std::vector<std::string>& environment = {}) {
    std::string output = Host("pack-output");
    std::vector<std::string> argv = {MENDRA_PACK};
    for (size_t at = 0, end; at < arguments.size(); at = end + 1) {
      end = arguments.find(' ', at);
      if (end == std::string::npos) end = arguments.size();
      if (end > at) argv.push_back(arguments.substr(at, end - at));
    }
    int status = PlatformRunProgram(argv, environment, root_, output);
    return {status, ReadHost("pack-output")};
  }

  std::string Trees(const std::string& newTree = "new") {
    return "--old " + Host("old") + " --new " + Host(newTree);
  }
  std::string Build(const std::string& out, const std::string& more = "") {
    return "--stub " + std::string(MENDRA_STUB) + " --out " + Host(out) + " " + Trees() + " " + more;
  }

  // Runs the utility with /U on a fresh copy of OLD in drive/VINTREL.
  ToolRun Update(const std::string& utility) {
    std::system(("rm -rf " + Host("drive") + " && mkdir " + Host("drive") + " && cp -a " + Host("old") + " " +
                 Host("drive/VINTREL"))
                    .c_str());
    int status =
        PlatformRunProgram({Host(utility), "/U"}, {"OS2_DRIVE_V=" + Host("drive"), "LIBPATH=V:\\VINTREL"},
                           Host("drive"), Host("update-output"));
    return {status, ReadHost("update-output")};
  }

  std::set<std::string> Listing(const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::string error;
    PlatformListFolder(Host(folder), &entries, &error);
    std::set<std::string> names;
    for (const FolderEntry& entry : entries) names.insert(entry.name);
    return names;
  }
};

TEST_F(PackTrees, BuildsAnUpdateThatTurnsOldIntoNew) {
  WriteTree("new", "README.TXT", "not in any catalogue");
  ToolRun pack = Pack(Build("update", "--package " + Host("package")));
  ASSERT_EQ(pack.status, 0) << pack.output;
  EXPECT_NE(pack.output.find("5 patched, 1 unchanged, 56 in neither tree"), std::string::npos) << pack.output;
  EXPECT_NE(pack.output.find("warning: 1 file in NEW that no catalogue names"), std::string::npos)
      << pack.output;
  EXPECT_NE(pack.output.find("  README.TXT\n"), std::string::npos) << pack.output;
  EXPECT_EQ(Listing("package"),
            (std::set<std::string>{"1000.zpf", "1002.zpf", "1003.zpf", "2000.zpf", "5000.zpf", "10000.cmd",
                                   "10001.cmd", "10002.cmd", "10003.cmd", "10004.cmd", "10005.cmd"}));

  ToolRun update = Update("update");
  ASSERT_EQ(update.status, 0) << update.output;
  EXPECT_NE(update.output.find("VNTLBASE.DLL....no patch necessary"), std::string::npos) << update.output;
  for (const char* name : kChanged) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadHost(std::string("drive/VINTREL/") + name), ReadHost(std::string("new/") + name));
    struct stat st;
    ASSERT_EQ(stat(Host(std::string("drive/VINTREL/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kNewTime);
  }
  EXPECT_EQ(ReadHost(std::string("drive/VINTREL/") + kUnchanged), ReadHost(std::string("new/") + kUnchanged));
  for (const CatalogueEntry& script : ScriptCatalogue)
    EXPECT_EQ(ReadHost(std::string("drive/VINTREL/") + script.Name),
              ReadHost(std::string("new/") + script.Name));
}

// The patches wait in a spool until the utility is written from it: the
// utility is the stub and a bundle built whole in memory from the package,
// which --package writes back from the spool.
TEST_F(PackTrees, TheUtilityIsTheStubAndTheBundleOfItsPackage) {
  ToolRun pack = Pack(Build("update", "--package " + Host("package")));
  ASSERT_EQ(pack.status, 0) << pack.output;
  std::map<uint32_t, std::string> package;  // by identifier, the bundle's order
  for (const std::string& name : Listing("package"))
    package[uint32_t(std::stoul(name))] = ReadHost("package/" + name);
  ASSERT_EQ(package.size(), 11u);
  std::vector<BundleResource> resources;
  for (const auto& [id, bytes] : package)
    resources.push_back(
        {256, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), BundleMethod::ZpfStreams});
  std::ifstream in(MENDRA_STUB, std::ios::binary);
  std::string stub((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> image(stub.begin(), stub.end());
  ASSERT_TRUE(BundleBuild(resources.data(), resources.size(), &image));
  std::string update = ReadHost("update");
  EXPECT_TRUE(update.size() == image.size() && memcmp(update.data(), image.data(), image.size()) == 0)
      << update.size() << " bytes, not " << image.size();
  EXPECT_EQ(Listing("."), (std::set<std::string>{"new", "old", "package", "pack-output", "update"}));
}

// Each refusal names the file, exits 1 and writes nothing.
TEST_F(PackTrees, RefusesTreesTheUtilityCannotTurnIntoEachOther) {
  const struct {
    const char* what;
    const char* tree;
    const char* add;     // a file added to the tree
    const char* remove;  // a file removed from it
    const char* error;
  } cases[] = {
      {"only in NEW", "new", "VNTLRES.DLL", nullptr, "VNTLRES.DLL is only in NEW"},
      {"only in OLD", "old", "VNTBACK/VBKCORE.DLL", nullptr, "VNTBACK\\VBKCORE.DLL is only in OLD"},
      {"script missing", "new", nullptr, "VNTSTART.cmd", "the script VNTSTART.cmd is missing from NEW"},
      {"names differing only in case", "new", "vntlcomn.dll", nullptr,
       "'VNTLCOMN.DLL' and 'vntlcomn.dll', names that differ only in case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTrees();
    std::string tree = c.tree;
    if (c.add != nullptr) {
      std::system(("mkdir -p " + Host(tree + "/VNTBACK")).c_str());
      WriteTree(tree, c.add, "added");
    }
    if (c.remove != nullptr) {
      ASSERT_EQ(std::remove(Host(tree + "/" + c.remove).c_str()), 0);
    }
    ToolRun pack = Pack(Build("update", "--package " + Host("package")));
    EXPECT_EQ(pack.status, 1) << pack.output;
    EXPECT_NE(pack.output.find(c.error), std::string::npos) << pack.output;
    EXPECT_FALSE(HostExists("update"));
    EXPECT_FALSE(HostExists("package"));
  }
}

TEST_F(PackTrees, NamesMatchWithoutRegardToCaseBetweenTrees) {
  ASSERT_EQ(std::rename(Host("new/VNTLCOMN.DLL").c_str(), Host("new/vntlcomn.dll").c_str()), 0);
  ASSERT_EQ(std::rename(Host("old/VINTREL.EXE").c_str(), Host("old/Vintrel.Exe").c_str()), 0);
  ASSERT_EQ(std::rename(Host("new/VNTINST.cmd").c_str(), Host("new/VNTINST.CMD").c_str()), 0);
  ToolRun pack = Pack(Build("update", "--check"));
  ASSERT_EQ(pack.status, 0) << pack.output;
  EXPECT_NE(pack.output.find("5 patched, 1 unchanged"), std::string::npos) << pack.output;
  EXPECT_NE(pack.output.find("check passed"), std::string::npos) << pack.output;
}

// Trees that give no patch at all make no utility (it would refuse to run);
// a patch of 90% or more of its NEW file is marked in the table. --quiet
// keeps the table and the closing lines back, but not the refusal.
TEST_F(PackTrees, RefusesNoDifferenceAndMarksWholeFilePatches) {
  std::string fresh;
  uint32_t state = 7;
  for (int i = 0; i < 20000; ++i) fresh += char((state = state * 1103515245u + 12345u) >> 24);
  WriteTree("new", "VINTREL.EXE", fresh);
  ToolRun pack = Pack(Build("update", "--check"));
  ASSERT_EQ(pack.status, 0) << pack.output;
  EXPECT_NE(pack.output.find("* the patch is 90% or more of its NEW file"), std::string::npos) << pack.output;
  size_t row = pack.output.find("VINTREL.EXE");
  ASSERT_NE(row, std::string::npos);
  std::string line = pack.output.substr(row, pack.output.find('\n', row) - row);
  EXPECT_EQ(line.substr(line.size() - 2), " *") << line;
  EXPECT_EQ(pack.output.find("warning: OLD and NEW"), std::string::npos) << pack.output;

  std::system(("rm -rf " + Host("same") + " && cp -a " + Host("old") + " " + Host("same")).c_str());
  pack = Pack("--stub " + std::string(MENDRA_STUB) + " -q -o " + Host("same-update") + " --old " +
              Host("old") + " --new " + Host("same") + " --check");
  EXPECT_EQ(pack.status, 1) << pack.output;
  EXPECT_EQ(pack.output,
            "mendra-pack: OLD and NEW hold the same product files: the update would carry no patch\n"
            "mendra-pack: no file patch: the utility refuses a package that carries none\n"
            "mendra-pack: 1 fault in the package built from the trees: the utility could not use it; "
            "nothing written\n");
  EXPECT_FALSE(std::filesystem::exists(Host("same-update")));
}

// Whatever the threads and the order the jobs finish in; more jobs than the
// encoder plans on at most share them out.
TEST_F(PackTrees, TheSameUtilityWhateverTheJobs) {
  ASSERT_EQ(Pack(Build("one", "--jobs 1")).status, 0);
  for (const char* jobs : {"4", "1024"}) {
    SCOPED_TRACE(jobs);
    ToolRun pack = Pack(Build("many", std::string("--force --jobs ") + jobs));
    ASSERT_EQ(pack.status, 0) << pack.output;
    EXPECT_EQ(ReadHost("one"), ReadHost("many"));
  }
}

// Patches are planned for the bytes the bundle stores unless raw is asked
// for: the utility comes out smaller, and still updates OLD to NEW.
TEST_F(PackTrees, PlansPatchesForTheirStoredSizeUnlessAskedForRaw) {
  ToolRun pack = Pack(Build("stored", "--package " + Host("stored-package")));
  ASSERT_EQ(pack.status, 0) << pack.output;
  ASSERT_EQ(Pack(Build("raw", "--plan-for raw --package " + Host("raw-package"))).status, 0);
  EXPECT_LT(ReadHost("stored").size(), ReadHost("raw").size());
  EXPECT_GT(ReadHost("stored-package/1000.zpf").size(), ReadHost("raw-package/1000.zpf").size());
  ToolRun update = Update("stored");
  ASSERT_EQ(update.status, 0) << update.output;
  for (const char* name : kChanged)
    EXPECT_EQ(ReadHost(std::string("drive/VINTREL/") + name), ReadHost(std::string("new/") + name)) << name;
}

// --check runs the utility on a copy of OLD; whatever keeps the result from
// being NEW fails it, with the file named.
TEST_F(PackTrees, CheckCatchesAWrongUtility) {
  ASSERT_EQ(Pack(Build("good")).status, 0);
  ToolRun check = Pack("--check " + Host("good") + " " + Trees());
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("check passed"), std::string::npos) << check.output;

  // Built from other trees: NEW's VNTLGRAF.DLL is another revision.
  std::system(("cp -a " + Host("new") + " " + Host("other")).c_str());
  WriteTree("other", "VNTLGRAF.DLL", Edited(ReadHost("new/VNTLGRAF.DLL"), 7));
  ASSERT_EQ(Pack("--stub " + std::string(MENDRA_STUB) + " --out " + Host("from-other") + " " + Trees("other"))
                .status,
            0);
  check = Pack("--check " + Host("from-other") + " " + Trees());
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("check: VNTLGRAF.DLL differs from NEW"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("1 file differs"), std::string::npos) << check.output;

  // A damaged patch: one byte of resource 1002 in the packed utility flipped.
  std::string image = ReadHost("good");
  BundleView view;
  ASSERT_EQ(BundleOpen(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &view),
            BundleStatus::Ok);
  BundleEntry entry;
  ASSERT_TRUE(BundleFind(view, 256, 1002, &entry));
  image[view.bundleStart + entry.offset + entry.storedSize / 2] ^= 1;
  WriteHost("damaged", image);
  ASSERT_EQ(chmod(Host("damaged").c_str(), 0755), 0);
  // The utility's own failure comes first, and alone: every file would differ.
  check = Pack("--check " + Host("damaged") + " " + Trees());
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_EQ(
      check.output.find("mendra-pack: check failed: '" + Host("damaged") + "' ended with exit status 1"), 0u)
      << check.output;
  EXPECT_NE(check.output.find("Can't get resource 1002 for export"), std::string::npos) << check.output;
  EXPECT_EQ(check.output.find("differ"), std::string::npos) << check.output;

  // A program that carries no update package is not run at all.
  check = Pack("--check " + std::string(MENDRA_STUB) + " " + Trees());
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("carries no update package"), std::string::npos) << check.output;

  // A patched file that the update leaves with another time than NEW's: the
  // times are shown as dates.
  struct utimbuf later = {0, kNewTime + 3600};
  ASSERT_EQ(utime(Host("new/VNTLGRAF.DLL").c_str(), &later), 0);
  check = Pack("--check " + Host("good") + " " + Trees());
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(
      check.output.find("check: VNTLGRAF.DLL carries the modification time 2026-03-02 10:15:00 UTC, NEW "
                        "has 2026-03-02 11:15:00 UTC"),
      std::string::npos)
      << check.output;
  ASSERT_EQ(utime(Host("new/VNTLGRAF.DLL").c_str(), nullptr), 0);
  WriteTree("new", "VNTLGRAF.DLL", ReadHost("new/VNTLGRAF.DLL"));

  // In a build, a failed check leaves no utility behind. (/bin/true as the
  // stub ends with status 0 having changed nothing.)
  ToolRun build = Pack("--stub /bin/true --out " + Host("never") + " " + Trees() + " --check");
  EXPECT_EQ(build.status, 1) << build.output;
  EXPECT_NE(build.output.find("check: VNTLCOMN.DLL differs from NEW"), std::string::npos) << build.output;
  EXPECT_FALSE(HostExists("never"));
  for (const std::string& name : Listing(".")) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// A utility that reports failure fails the check even where the copy of OLD
// it leaves equals NEW (OLD and NEW the same tree here, so no file differs).
// The stand-ins carry a real package behind them, as a packed utility does.
TEST_F(PackTrees, CheckFailsOnTheUtilitysExitStatusAlone) {
  WriteHost("exits-3", "#!/bin/sh\necho 'Fatal Error.  something went wrong'\nexit 3\n");
  ASSERT_EQ(chmod(Host("exits-3").c_str(), 0755), 0);
  const struct {
    std::string stub;
    const char* reason;
  } cases[] = {
      {"/bin/false", "ended with exit status 1"},
      {Host("exits-3"), "ended with exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    (void)std::remove(Host("stand-in").c_str());
    ToolRun pack = Pack("--stub " + c.stub + " --out " + Host("stand-in") + " " + Trees());
    ASSERT_EQ(pack.status, 0) << pack.output;
    ToolRun check = Pack("--check " + Host("stand-in") + " --old " + Host("old") + " --new " + Host("old"));
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(c.reason), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("check passed"), std::string::npos) << check.output;
  }
}

// Interrupted at any of its writes, the packer leaves neither the utility nor
// a temporary: not the spool of stored patches, not the scratch copy of a
// check, not the output it writes.
TEST_F(PackTrees, AnInterruptLeavesNothingBehind) {
  MakeHostDir("tmp");
  const struct {
    const char* write;  // the interrupt comes as a path holding this is opened for writing
    int signal;
  } cases[] = {
      {".spool-", SIGTERM},               // the spool, as the patches begin
      {"update.part-", SIGINT},           // the utility being written
      {"VINTREL/VNTLCOMN.DLL", SIGTERM},  // the check's copy of OLD
      {"VINTREL/VNTLCOMN.DLL", SIGPIPE},  // ... when a reader of the output has gone (`| head`)
      {"package/1000.zpf", SIGHUP},       // the package folder, when the terminal has closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    ToolRun pack = Pack(
        Build("update", "--check --package " + Host("package")),
        {std::string("LD_PRELOAD=") + ZPF_INTERRUPT_SHIM,
         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", std::string("ZPF_INTERRUPT_PATH=") + c.write,
         "ZPF_INTERRUPT_SIGNAL=" + std::to_string(c.signal), "TMPDIR=" + Host("tmp")});
    EXPECT_EQ(pack.status, 128 + c.signal) << pack.output;
    EXPECT_FALSE(HostExists("update"));
    EXPECT_EQ(Listing("tmp"), std::set<std::string>());
    for (const std::string& name : Listing(".")) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_EQ(name.find(".spool"), std::string::npos) << name;
    }
    std::system(("rm -rf " + Host("package")).c_str());
  }
}

// A disk that fills up under the spool fails the pack once: the first
// resource that cannot be stored stops the jobs still to come and the
// stores of those that finish, one line says so in words that fit a patch
// and a script alike, and nothing is left beside OUT. The fault shim fails
// every flush of the spool and nothing else.
TEST_F(PackTrees, AFullSpoolStopsThePackWithOneLine) {
  MakeHostDir("tmp");
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    ToolRun pack = Pack(Build("update", std::string("--jobs ") + jobs),
                        {std::string("LD_PRELOAD=") + MENDRA_FAULT_SHIM,
                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "MENDRA_FAULT_PATH=.spool-",
                         "MENDRA_FAULT_CALL=fflush", "MENDRA_FAULT_AT=1", "MENDRA_FAULT_STICKY=1",
                         "MENDRA_FAULT_ERRNO=ENOSPC", "MENDRA_PACK_TIMES=1", "TMPDIR=" + Host("tmp")});
    EXPECT_EQ(pack.status, 1) << pack.output;
    // The timeline's lines aside, and the patches it saw verified counted.
    std::vector<std::string> lines;
    size_t verified = 0;
    for (size_t at = 0, end; at < pack.output.size(); at = end + 1) {
      end = pack.output.find('\n', at);
      if (end == std::string::npos) end = pack.output.size();
      const std::string line = pack.output.substr(at, end - at);
      if (line.rfind("mendra-pack: time ", 0) != 0)
        lines.push_back(line);
      else if (line.find(" verified ") != std::string::npos)
        ++verified;
    }
    ASSERT_EQ(lines.size(), 1u) << pack.output;
    EXPECT_NE(lines[0].find("cannot store it in '" + Host("update.spool-")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("patch"), std::string::npos) << lines[0];
    // On one thread the pack stops at once: a single patch was verified.
    if (std::string(jobs) == "1") {
      EXPECT_EQ(verified, 1u);
    }
    EXPECT_FALSE(HostExists("update"));
    EXPECT_EQ(Listing("tmp"), std::set<std::string>());
    for (const std::string& name : Listing(".")) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_EQ(name.find(".spool"), std::string::npos) << name;
    }
  }
}

// Interrupted while the utility it checks runs (a reader of its output gone,
// the terminal closed), the packer ends that program, which writes into the
// scratch folder, and leaves nothing behind.
TEST_F(PackTrees, AnInterruptDuringTheCheckRunLeavesNothingBehind) {
  MakeHostDir("tmp");
  // A stand-in utility that marks its start and keeps writing files, as the
  // utility does; the shell never reads the bundle appended behind it.
  WriteHost("slow-stub",
            "#!/bin/sh\n: >\"$PWD/started\"\ni=0\nwhile [ $i -lt 100000 ]; do i=$((i+1)); : >\"$PWD/f$i\"; "
            "done\nexit 0\n");
  ASSERT_EQ(chmod(Host("slow-stub").c_str(), 0755), 0);
  ASSERT_EQ(Pack("--stub " + Host("slow-stub") + " --out " + Host("slow") + " " + Trees()).status, 0);
  for (int signal : {SIGPIPE, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    std::string command = "TMPDIR=" + Host("tmp") + " " + MENDRA_PACK + " --check " + Host("slow") + " " +
                          Trees() + " >/dev/null 2>&1 & echo $! >" + Host("pid");
    ASSERT_EQ(std::system(command.c_str()), 0);
    pid_t pid = pid_t(std::stol(ReadHost("pid")));
    bool started = false;
    for (int wait = 0; wait < 600 && !started; ++wait) {
      for (const std::string& folder : Listing("tmp"))
        started = started || HostExists("tmp/" + folder + "/started");
      if (!started) usleep(50000);
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(kill(pid, signal), 0);
    for (int wait = 0; wait < 600 && kill(pid, 0) == 0; ++wait) usleep(50000);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(Listing("tmp"), std::set<std::string>());
  }
}

}  // namespace
