// mendra-pack: the packer writes what the resource services read, and only
// packages that the utility can use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "phases/catalogue.h"
#include "platform/bundle.h"
#include "platform/os2.h"
#include "temp_drive.h"
#include "tests/platform/pack_support.h"
#include "zpf/format.h"

namespace {

// Each test starts from a stub whose bytes are the 15 characters STUB-EXECUTABLE, so the leading
// bytes of a packed file can be compared with it, and from the sound package in res/. The packer
// runs as a separate process through the shell.
class PackTest : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    WriteHost("stub", "STUB-EXECUTABLE");
    MakeSoundPackage();
  }

  // res/: the six scripts and the patch 1000.zpf, a package the utility can use.
  void MakeSoundPackage() {
    // The folder is removed and made again first, so a file that an earlier case added (a bad
    // name, a duplicate) never reaches the next pack. The shell's result is not checked.
    std::system(("rm -rf " + Host("res") + " && mkdir " + Host("res")).c_str());
    // Each catalogue script is stored under its resource identifier, for example 10000 as
    // res/10000.cmd. Its text is built from the catalogue name.
    for (const CatalogueEntry& script : ScriptCatalogue)
      WriteHost("res/" + std::to_string(script.ResourceId) + ".cmd", ScriptText(script.Name));
    WriteHost("res/1000.zpf", MakePatch("old 1000", "new 1000"));
  }

  // Runs the packer; returns its exit status, its output in *output.
  int Pack(const std::string& arguments, std::string* output = nullptr) {
    // MENDRA_PACK is the packer's path, given at build time. The arguments are joined without
    // quoting, so the shell splits them at spaces.
    return Run(std::string(MENDRA_PACK) + " " + arguments, output);
  }

  int Run(const std::string& commandLine, std::string* output) {
    // Standard error is merged into the pipe, so a message on either stream lands in the captured
    // text.
    std::string command = commandLine + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    int status = pclose(pipe);
    if (output != nullptr) *output = text;
    // A shell ended by a signal gives -1, which differs from every status these tests expect (0, 1
    // or 2).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string PackInto(const std::string& out) {
    // These are the usual arguments: the fixture's stub, OUT inside the temporary drive, and res/
    // as the folder of resources.
    return "--stub " + Host("stub") + " --out " + Host(out) + " " + Host("res");
  }

  BundleStatus OpenBundle(const std::string& relative, std::string* file, BundleView* view) {
    *file = ReadHost(relative);
    // The view is opened over the whole file, stub included. The caller's string holds the bytes
    // handed to BundleOpen.
    return BundleOpen(reinterpret_cast<const uint8_t*>(file->data()), file->size(), view);
  }

  std::string Resource(const BundleView& view, uint32_t id) {
    BundleEntry entry;
    if (!BundleFind(view, 256, id, &entry)) return "<none>";
    std::vector<uint8_t> bytes;
    if (!BundleDecodeAll(view, entry, &bytes)) return "<damaged>";
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(PackTest, PacksNumberedFilesBehindTheStub) {
  // Beside the sound package, 1002.zpf is one more resource. README, which has no numeric name,
  // and the folder 2000 must be skipped with a message rather than failing the pack.
  const std::string patch = MakePatch("old 1002", "new 1002, longer");
  WriteHost("res/1002.zpf", patch);
  WriteHost("res/README", "not a resource");
  MakeHostDir("res/2000");
  std::string output;
  ASSERT_EQ(Pack(PackInto("OUT.EXE"), &output), 0) << output;
  EXPECT_NE(output.find("skipping 'README'"), std::string::npos) << output;
  EXPECT_NE(output.find("skipping folder '2000'"), std::string::npos) << output;

  std::string file;
  BundleView view;
  ASSERT_EQ(OpenBundle("OUT.EXE", &file, &view), BundleStatus::Ok);
  // bundleStart is where the bundle begins, so everything before it must be the unchanged stub.
  EXPECT_EQ(file.substr(0, view.bundleStart), "STUB-EXECUTABLE");
  // Eight resources: the six scripts, 1000 and 1002.
  EXPECT_EQ(view.count, 8u);
  EXPECT_EQ(Resource(view, 1000), ReadHost("res/1000.zpf"));
  EXPECT_EQ(Resource(view, 1002), patch);
  // Resource 10000 holds the script whose catalogue name is VNTINST.cmd.
  EXPECT_EQ(Resource(view, 10000), ScriptText("VNTINST.cmd"));
  struct stat st;
  ASSERT_EQ(stat(Host("OUT.EXE").c_str(), &st), 0);
  // All three execute bits must be set on the output.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  // No file named OUT.EXE.part may remain beside the output after a successful pack.
  EXPECT_FALSE(HostExists("OUT.EXE.part"));
}

TEST_F(PackTest, RepackingReplacesTheBundleInsteadOfStacking) {
  WriteHost("res/1002.zpf", MakePatch("a", "b"));
  ASSERT_EQ(Pack(PackInto("first.exe")), 0);
  // The first output becomes the stub, so the second pack finds a bundle already behind it. It
  // must report the 8 resources it replaces and drop that bundle rather than append a second one.
  ASSERT_EQ(std::rename(Host("first.exe").c_str(), Host("stub").c_str()), 0);
  ASSERT_EQ(std::remove(Host("res/1002.zpf").c_str()), 0);
  const std::string second = MakePatch("old", "second");
  WriteHost("res/1000.zpf", second);
  std::string output;
  ASSERT_EQ(Pack(PackInto("second.exe"), &output), 0) << output;
  EXPECT_NE(output.find("replacing the 8 resources"), std::string::npos) << output;

  std::string file;
  BundleView view;
  ASSERT_EQ(OpenBundle("second.exe", &file, &view), BundleStatus::Ok);
  // The part before the bundle equals the original 15 stub bytes again, so the first bundle is
  // gone.
  EXPECT_EQ(file.substr(0, view.bundleStart), "STUB-EXECUTABLE");
  // Seven resources: 1002 was removed from res/, which leaves the six scripts and 1000.
  EXPECT_EQ(view.count, 7u);
  EXPECT_EQ(Resource(view, 1000), second);
  EXPECT_EQ(Resource(view, 1002), "<none>");
}

// The packed file, loaded as a module, hands out what was packed.
TEST_F(PackTest, PackedModuleServesItsResources) {
  // Resource 4000 is added with a patch built from two 70000-byte texts. The size the module
  // reports must equal the patch's exact length.
  const std::string patch = MakePatch(std::string(70000, 'o'), std::string(70000, 'p'));
  WriteHost("res/4000.zpf", patch);
  ASSERT_EQ(Pack(PackInto("PACKED.DLL")), 0);
  // LIBPATH is set so that DosLoadModule, given only the name PACKED, searches T:\\.
  setenv("LIBPATH", "T:\\", 1);
  HMODULE module = 0;
  ASSERT_EQ(DosLoadModule(nullptr, 0, "PACKED", &module), NO_ERROR);
  ULONG size = 0;
  ASSERT_EQ(DosQueryResourceSize(module, 256, 4000, &size), NO_ERROR);
  EXPECT_EQ(size, patch.size());
  PVOID bytes = nullptr;
  // DosGetResource returns only a pointer, so the comparison reads exactly the script's length
  // from it.
  ASSERT_EQ(DosGetResource(module, 256, 10005, &bytes), NO_ERROR);
  const std::string script = ScriptText("VNTBKUP.cmd");
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), script.size()), script);
  // The resource is released once its bytes have been compared.
  EXPECT_EQ(DosFreeResource(bytes), NO_ERROR);
  unsetenv("LIBPATH");
}

// Bytes behind an executable do not keep it from running.
TEST_F(PackTest, PackedExecutableStillRuns) {
  // /bin/true is copied in as the stub. The packed file must still exit with status 0 when run, so
  // the bytes appended after the program do not disturb it.
  ASSERT_EQ(std::system(("cp /bin/true " + Host("stub")).c_str()), 0);
  ASSERT_EQ(Pack(PackInto("run-me")), 0);
  EXPECT_EQ(std::system(Host("run-me").c_str()), 0);
}

TEST_F(PackTest, ErrorsNameTheProblemAndWriteNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below res/
    std::string arguments;           // "" for the usual ones
    const char* message;
  };
  // The arguments for the case whose stub is the damaged file built below.
  std::string damagedStub = "--stub " + Host("damaged") + " --out " + Host("OUT") + " " + Host("res");
  // The bad names are: digits followed directly by letters, identifier 0, and 70000, which is
  // larger than the packer accepts. 01000.cmd clashes with the package's 1000.zpf, so leading
  // zeros do not make a new identifier.
  const Case cases[] = {
      {"missing stub",
       {},
       "--stub " + Host("nostub") + " --out " + Host("OUT") + " " + Host("res"),
       "cannot read stub"},
      {"digits run into letters", {"1000x.zpf"}, "", "bad name '1000x.zpf'"},
      {"identifier zero", {"0.zpf"}, "", "bad name '0.zpf'"},
      {"identifier too large", {"70000.zpf"}, "", "bad name '70000.zpf'"},
      {"duplicate identifier", {"01000.cmd"}, "", "duplicate identifier 1000"},
      {"unwritable output",
       {},
       "--stub " + Host("stub") + " --out " + Host("nodir/OUT") + " " + Host("res"),
       "cannot write"},
      {"missing folder",
       {},
       "--stub " + Host("stub") + " --out " + Host("OUT") + " " + Host("nores"),
       "cannot read folder"},
      {"stub with a damaged bundle", {}, damagedStub, "damaged resource bundle"},
  };
  // The damaged stub is the four bytes "stub", then 24 filler bytes with the marker MNDRBNDL
  // written over the first 8 of them, then the marker again and 24 zero bytes. The packer finds a
  // trailer in it and must refuse to pack behind it.
  std::string damaged = "stub" + std::string(24, 'x');
  damaged.replace(4, 8, "MNDRBNDL");
  damaged += "MNDRBNDL";
  damaged += std::string(24, '\0');  // version 0
  WriteHost("damaged", damaged);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The package is rebuilt for each case, so a file one case added does not carry over to the
    // next.
    MakeSoundPackage();
    // Each listed file is written with the one byte "x". Only its name matters here.
    for (const std::string& name : c.files) WriteHost("res/" + name, "x");
    std::string output;
    // Empty arguments stand for the usual command, which writes OUT. Every case expects exit
    // status 1.
    EXPECT_EQ(Pack(c.arguments.empty() ? PackInto("OUT") : c.arguments, &output), 1);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // OUT must be absent after every failure, so a failed pack leaves no partial output.
    EXPECT_FALSE(HostExists("OUT"));
  }
}

// Exit status 2 marks a usage error, and 0 goes with --help and --version. Each case checks only
// that its message appears somewhere in the output.
TEST_F(PackTest, CommandLine) {
  const struct {
    std::string arguments;
    int rc;
    const char* output;
  } cases[] = {
      {"--help", 0, "usage: mendra-pack [--stub STUB] --out OUT --old OLD --new NEW"},
      {"--version", 0, "mendra-pack 1."},
      {"", 2, "--out and a folder (or --old and --new) are needed"},
      {"--stub", 2, "--stub needs a value"},
      {"--stub a --out b", 2, "--out and a folder (or --old and --new) are needed"},
      {"--stub a --out b --old o", 2, "--old and --new go together"},
      {"--stub a --out b --old o --new n d", 2, "a folder of resources or --old and --new, not both"},
      {"--stub a --out b --old o --new n --jobs 0", 2, "--jobs takes a number from 1 to 1024"},
      {"--stub a --out b --old o --new n --jobs x", 2, "--jobs takes a number"},
      {"--stub a --out b --old o --new n --plan-for small", 2, "--plan-for takes 'raw' or 'compressed'"},
      {"--stub a -o b --plan-for raw d", 2, "--check, --package, --jobs and --plan-for need --old and --new"},
      {"--check=u --old o --new n --plan-for raw", 2, "--check UPDATE checks an existing utility"},
      {"--stub a --out b --check d", 2, "--check, --package, --jobs and --plan-for need --old and --new"},
      {"--check=u --old o --new n --out b", 2, "--check UPDATE checks an existing utility"},
      {"--stub a --out b --check --package p d", 2,
       "--check, --package, --jobs and --plan-for need --old and --new"},
      {"--check u --old o", 2, "--check UPDATE needs --old and --new"},
      {"--stub a --out b c d", 2, "only one folder"},
      {"--frobnicate", 2, "unknown option '--frobnicate'"},
      {"--list extra", 2, "--list takes nothing else"},
      {"--list=yes", 2, "--list takes no value"},
      {"--stub a -o - d", 2, "-o '-': standard input or output is not supported"},
      {"--stub a --out=b -", 2, "'-': standard input or output is not supported"},
      {"--stub a -o b --jobs=2 d", 2, "--check, --package, --jobs and --plan-for need --old and --new"},
      {"-x", 2, "unknown option '-x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Pack(c.arguments, &output), c.rc);
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

// A package the utility could not use is refused with each fault named by
// its file, exit status 1, and no output.
TEST_F(PackTest, RefusesPackagesTheUtilityCannotUse) {
  // One valid patch serves every case, and each fault is derived from it.
  const std::string patch = MakePatch("old", "new");
  // withHeader decodes the header of a copy of the patch, lets the case change one field, and
  // encodes the header back over the same bytes. Only that field then differs from a patch the
  // packer accepts.
  auto withHeader = [&](void (*change)(ZPF_HEADER*)) {
    std::string bytes = patch;
    ZPF_HEADER header;
    ZpfDecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data()), &header);
    change(&header);
    ZpfEncodeHeader(header, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  };
  // Each case writes or removes files in an otherwise usable sound package, and every listed fault
  // must appear in the output. In the empty-folder case, removing seven files yields seven faults
  // reported in a single run.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // written into the sound package
    std::vector<std::string> removed;
    std::vector<std::string> faults;
  } cases[] = {
      {"identifier in neither catalogue",
       {{"1021.zpf", patch}},
       {},
       {"'1021.zpf': identifier 1021 is in neither"}},
      {"junk as a patch",
       {{"1000.zpf", "junk junk junk"}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): holds 14 bytes, less"}},
      {"wrong magic",
       {{"1000.zpf", "X" + patch.substr(1)}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): is no ZPF patch"}},
      {"other version",
       {{"1000.zpf", withHeader([](ZPF_HEADER* h) { memcpy(h->version, "1.40", 5); })}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): is a ZPF patch of another version"}},
      {"block size beyond the limit",
       {{"1000.zpf", withHeader([](ZPF_HEADER* h) { h->blockSize = 257; })}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): has a ZPF header beyond the engine's limits"}},
      {"patch cut inside its control area",
       {{"1000.zpf", patch.substr(0, ZPF_HEADER_SIZE)}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): has a ZPF header beyond the engine's limits"}},
      {"password",
       {{"1000.zpf", withHeader([](ZPF_HEADER* h) { h->passwordCrc = 1; })}},
       {},
       {"'1000.zpf' (VNTLCOMN.DLL): is protected by a password"}},
      {"two patches for one patch file",
       {{"4003.zpf", patch}, {"4004.zpf", patch}},
       {},
       {"'4003.zpf' and '4004.zpf': VNTBACK\\VBKUI.DLL and VNTBACK\\VBKUI.HLP would share the patch file "
        "VBKUI.PAT"}},
      {"script missing", {}, {"10003.cmd"}, {"'10003.cmd' is missing: the script VNTFOLDR.cmd"}},
      {"empty folder",
       {},
       {"1000.zpf", "10000.cmd", "10001.cmd", "10002.cmd", "10003.cmd", "10004.cmd", "10005.cmd"},
       {"no file patch: the utility refuses", "'10000.cmd' is missing", "'10005.cmd' is missing",
        "7 faults in the package"}},
      {"scripts only", {}, {"1000.zpf"}, {"no file patch: the utility refuses a package that carries none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSoundPackage();
    (void)std::remove(Host("OUT").c_str());  // left from the case before, or not
    for (const auto& [name, content] : c.files) WriteHost("res/" + name, content);
    // If a removal fails, the test stops, because the case would otherwise check a different
    // package than it describes.
    for (const std::string& name : c.removed) ASSERT_EQ(std::remove(Host("res/" + name).c_str()), 0) << name;
    std::string output;
    EXPECT_EQ(Pack(PackInto("OUT"), &output), 1) << output;
    for (const std::string& fault : c.faults) EXPECT_NE(output.find(fault), std::string::npos) << output;
    // Every refusal ends with the words "nothing written", and OUT must indeed be absent.
    EXPECT_NE(output.find("nothing written"), std::string::npos) << output;
    EXPECT_FALSE(HostExists("OUT"));
  }
}

// Without --stub, a copy of the packer takes the stub where an installation
// puts it (libexec/mendra beside bin), else the mendra in its own folder.
TEST_F(PackTest, FindsTheStubBesideItselfWithoutStubOption) {
  // Each case builds a fresh tree with a copy of the packer in tree/bin. It writes stub files
  // whose contents name their own paths, so the start of OUT shows which stub was taken.
  const struct {
    const char* what;
    std::vector<std::string> stubs;  // host files written before the run
    int rc;
    const char* stubTaken;  // expected start of OUT; null: no OUT
  } cases[] = {
      {"installed layout", {"libexec/mendra/mendra"}, 0, "STUB-libexec/mendra/mendra"},
      {"build tree", {"bin/mendra"}, 0, "STUB-bin/mendra"},
      {"installed layout wins", {"libexec/mendra/mendra", "bin/mendra"}, 0, "STUB-libexec/mendra/mendra"},
      {"no stub", {}, 2, nullptr},
  };
  // The sound package is made once. The cases change only the tree.
  MakeSoundPackage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is removed first, so a stub from one case does not remain for the next.
    std::system(("rm -rf " + Host("tree") + " && mkdir -p " + Host("tree/bin") + " " +
                 Host("tree/libexec/mendra") + " && cp " + MENDRA_PACK + " " + Host("tree/bin/mendra-pack"))
                    .c_str());
    for (const std::string& stub : c.stubs) WriteHost("tree/" + stub, "STUB-" + stub);
    std::string output;
    // No --stub is given, so the packer must find the stub relative to its own location.
    EXPECT_EQ(Run(Host("tree/bin/mendra-pack") + " --out " + Host("tree/OUT") + " " + Host("res"), &output),
              c.rc)
        << output;
    // With no stub anywhere, the run fails with status 2, names the missing option, and writes no
    // OUT.
    if (c.stubTaken == nullptr) {
      EXPECT_NE(output.find("--stub is needed"), std::string::npos) << output;
      EXPECT_FALSE(HostExists("tree/OUT"));
    } else {
      // rfind at position 0 tests only whether OUT starts with the expected stub text.
      EXPECT_EQ(ReadHost("tree/OUT").rfind(c.stubTaken, 0), 0u);
    }
  }
}

// Short forms, --name=value and `--`; an existing OUT is replaced only with
// -f or --force, and -q prints nothing on success.
TEST_F(PackTest, ShortFormsForceAndQuiet) {
  // The folder -res starts with a dash, so it can only be named as a folder after --, which ends
  // the options.
  MakeHostDir("-res");
  std::system(("cp " + Host("res") + "/* " + Host("-res")).c_str());
  const struct {
    std::string arguments;
    int rc;
    const char* output;  // what the output holds; "" for nothing at all
    bool replaced;       // OUT holds the packed utility afterwards
  } cases[] = {
      {"--stub=" + Host("stub") + " -o " + Host("OUT") + " -- " + Host("-res"), 0, "wrote", true},
      {"--stub " + Host("stub") + " -o" + Host("OUT") + " " + Host("res"), 1,
       "exists; -f or --force replaces it", false},
      {"--stub " + Host("stub") + " -fq --out=" + Host("OUT") + " " + Host("res"), 0, "", true},
      {"--stub " + Host("stub") + " --force --quiet -o " + Host("OUT") + " " + Host("res"), 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Every case except the first finds an OUT already present. The case without -f must therefore
    // fail with status 1 and leave that file as it was.
    if (&c != &cases[0]) WriteHost("OUT", "an earlier OUT");
    std::string output;
    EXPECT_EQ(Pack(c.arguments, &output), c.rc) << output;
    // An empty expected text means the output must be entirely empty, as in the -q cases.
    if (*c.output == '\0')
      EXPECT_EQ(output, "");
    else
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
    // replaced holds exactly when OUT afterwards starts with the stub bytes.
    EXPECT_EQ(ReadHost("OUT").rfind("STUB-EXECUTABLE", 0) == 0, c.replaced);
  }
}

// A link planted where the packer once put its temporary (OUT's name,
// ".part-" and the process id, which `exec` keeps) changes nothing: the file
// it leads to keeps its bytes and its mode and never becomes the utility.
TEST_F(PackTest, WritesNoPlantedLink) {
  // Both a symbolic link and a hard link to the victim file are tried.
  for (const char* link : {"ln -s", "ln"}) {
    SCOPED_TRACE(link);
    (void)std::remove(Host("OUT").c_str());
    WriteHost("victim", "someone else's file");
    ASSERT_EQ(chmod(Host("victim").c_str(), 0600), 0);
    std::string output;
    // $$ is the shell's own process id, and exec hands it on to the packer. The link therefore
    // carries the name the packer would once have given its temporary.
    EXPECT_EQ(Run(std::string(link) + " " + Host("victim") + " " + Host("OUT") + ".part-$$ && exec " +
                      MENDRA_PACK + " -q " + PackInto("OUT"),
                  &output),
              0)
        << output;
    EXPECT_EQ(ReadHost("victim"), "someone else's file");
    struct stat st;
    ASSERT_EQ(stat(Host("victim").c_str(), &st), 0);
    // The victim must keep both its contents and its 0600 mode, while OUT still becomes the packed
    // utility.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadHost("OUT").rfind("STUB-EXECUTABLE", 0), 0u);
    // Files matching the temporary pattern are removed before the next pass.
    std::system(("rm -f " + Host("OUT") + ".part-*").c_str());
  }
}

// The utility is written piece by piece from the spool; its bytes are those
// of the stub and a bundle built whole in memory from the same resources,
// compressed (1002) or stored (1003) alike.
TEST_F(PackTest, TheUtilityIsTheStubAndTheBundleOfItsResources) {
  // 1002 is built from repeating texts, which compress well. 1003 is built from Noise, which does
  // not. One resource should therefore be stored compressed and the other as it is.
  WriteHost("res/1002.zpf", MakePatch(std::string(50000, 'a'), std::string(60000, 'b')));
  WriteHost("res/1003.zpf", MakePatch(Noise(30000, 1), Noise(30000, 2)));
  std::string output;
  ASSERT_EQ(Pack(PackInto("OUT"), &output), 0) << output;

  std::vector<std::string> contents;  // kept while the resources point into them
  std::vector<BundleResource> resources;
  // The identifiers are listed in ascending order, which is the order the bundle holds them in.
  for (uint32_t id : {1000u, 1002u, 1003u, 10000u, 10001u, 10002u, 10003u, 10004u, 10005u}) {
    contents.push_back(ReadHost("res/" + std::to_string(id) + (id < 10000 ? ".zpf" : ".cmd")));
    ASSERT_FALSE(contents.back().empty()) << id;
  }
  // contents is filled completely before any pointer is taken. Growing the vector afterwards could
  // move the strings and invalidate earlier pointers.
  size_t at = 0;
  for (uint32_t id : {1000u, 1002u, 1003u, 10000u, 10001u, 10002u, 10003u, 10004u, 10005u}) {
    const std::string& bytes = contents[at++];
    // Every resource asks for ZpfStreams. The method each entry ends up with is checked at the end
    // of the test.
    resources.push_back(
        {256, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), BundleMethod::ZpfStreams});
  }
  // The expected image starts as the 15 stub bytes, and BundleBuild appends the bundle to it.
  std::vector<uint8_t> image(15);
  memcpy(image.data(), "STUB-EXECUTABLE", 15);
  ASSERT_TRUE(BundleBuild(resources.data(), resources.size(), &image));
  std::string file = ReadHost("OUT");
  // The packer's output must equal this in-memory image byte for byte.
  EXPECT_EQ(file, std::string(image.begin(), image.end()));
  BundleView view;
  ASSERT_EQ(OpenBundle("OUT", &file, &view), BundleStatus::Ok);
  BundleEntry compressed, stored;
  ASSERT_TRUE(BundleFind(view, 256, 1002, &compressed) && BundleFind(view, 256, 1003, &stored));
  // The repeating patch comes out compressed with Zstd, while the noise patch is stored.
  EXPECT_EQ(compressed.method, BundleMethod::Zstd);
  EXPECT_EQ(stored.method, BundleMethod::Stored);
}

// A file that cannot be written in full (a disk that fills up, here a file
// size limit) fails the pack, whether it is the spool of finished resources
// or the utility itself, and leaves nothing beside OUT.
TEST_F(PackTest, AFileThatCannotBeWrittenLeavesNothingBehind) {
  // In each case exactly one write exceeds the limit: a 100000-byte noise patch overflows the
  // spool, and a 100000-byte stub overflows the utility itself.
  const struct {
    const char* what;
    size_t stubSize;   // 0: the usual stub
    size_t patchSize;  // 0: the usual patch
    const char* message;
  } cases[] = {
      {"the spool", 0, 100000, "cannot store '1000.zpf' in '"},
      {"the utility", 100000, 0, "cannot write '"},
  };
  constexpr int kLimitBlocks = 64;  // of 512 bytes: 32 KiB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSoundPackage();
    if (c.patchSize > 0) WriteHost("res/1000.zpf", MakePatch(Noise(c.patchSize, 3), Noise(c.patchSize, 4)));
    WriteHost("stub", c.stubSize > 0 ? Noise(c.stubSize, 5) : "STUB-EXECUTABLE");
    std::string output;
    // Ignoring SIGXFSZ makes a write past the ulimit fail with EFBIG ("File too large") instead of
    // killing the process. The packer can then report it and exit with status 1.
    EXPECT_EQ(Run("trap '' XFSZ; ulimit -f " + std::to_string(kLimitBlocks) + "; exec " + MENDRA_PACK + " " +
                      PackInto("OUT"),
                  &output),
              1);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_NE(output.find("File too large"), std::string::npos) << output;
    std::string left;
    // ls -a on the drive's root must show only res and stub: no OUT, spool or temporary.
    Run("ls -a " + Host(""), &left);
    EXPECT_EQ(left, ".\n..\nres\nstub\n");
  }
}

// --list prints each catalogue entry as its identifier, a tab and its name, file catalogue first,
// and nothing else.
TEST_F(PackTest, ListPrintsFileCatalogueThenScriptCatalogue) {
  std::string expected;
  for (const CatalogueEntry& entry : FileCatalogue) {
    expected += std::to_string(entry.ResourceId) + "\t" + entry.Name + "\n";
  }
  for (const CatalogueEntry& entry : ScriptCatalogue) {
    expected += std::to_string(entry.ResourceId) + "\t" + entry.Name + "\n";
  }
  std::string output;
  ASSERT_EQ(Pack("--list", &output), 0);
  EXPECT_EQ(output, expected);
}

}  // namespace
