// The operations the phases share: base names, resource export, attribute
// clearing, dropping an entry, and the refusal of paths that do not fit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "driver/level.h"
#include "phases/catalogue.h"
#include "phases/phases.h"
#include "platform/bundle.h"
#include "platform/os2.h"
#include "tests/phases/phase_fixture.h"
#include "zpf/encoder.h"

namespace {

TEST(BaseName, DropsDirectoryAndLastExtension) {
  struct Case {
    const char* name;
    int cap;
    const char* base;
  };
  const Case cases[] = {
      {"VNTLCOMN.DLL", 16, "VNTLCOMN"},
      {"VNTBACK\\VBKUI.HLP", 16, "VBKUI"},
      {"A/B\\C.D.E", 16, "C.D"},
      {"NOEXT", 16, "NOEXT"},
      {"DIR.X\\NAME", 16, "NAME"},  // a dot in the directory is not an extension
      {"VNTLCOMN.DLL", 4, "VNT"},   // cut to the buffer
      {"X.DLL", 1, ""},
  };
  for (const Case& c : cases) {
    char base[16];
    memset(base, '#', sizeof base);
    BaseName(c.name, base, c.cap);
    EXPECT_STREQ(c.base, base) << c.name;
  }
}

class ExportResourceTest : public PhaseTest {};

TEST_F(ExportResourceTest, WritesTheBytesReplacingAnyOlderFile) {
  Bytes content = MakeContent(5000, 7);
  LoadPackage({{1000, content}, {1001, {}}});
  WriteFile("VINTREL\\OUT.BIN", MakeContent(9000, 8));
  int missing = 1;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(1, ExportResource(1000, "T:\\VINTREL\\OUT.BIN", &missing));
  EXPECT_EQ(1, ExportResource(1001, "T:\\VINTREL\\EMPTY.BIN", &missing));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

  EXPECT_EQ(0, missing);
  EXPECT_EQ(content, ReadFile("VINTREL\\OUT.BIN"));
  EXPECT_TRUE(Exists("VINTREL\\EMPTY.BIN"));
  EXPECT_TRUE(ReadFile("VINTREL\\EMPTY.BIN").empty());
}

TEST_F(ExportResourceTest, AMissingResourceIsFlaggedSilentlyAndWritesNothing) {
  LoadPackage({{1000, MakeContent(10, 1)}});
  int missing = 0;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ExportResource(1001, "T:\\VINTREL\\OUT.BIN", &missing));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

  EXPECT_EQ(1, missing);
  EXPECT_FALSE(Exists("VINTREL\\OUT.BIN"));
}

TEST_F(ExportResourceTest, ATargetThatCannotBeOpenedIsAnErrorNotAMissingResource) {
  LoadPackage({{1000, MakeContent(10, 1)}});
  int missing = 1;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ExportResource(1000, "T:\\VINTREL\\NOWHERE\\OUT.BIN", &missing));
  EXPECT_EQ("\nFatal error.  Can't open 'T:\\VINTREL\\NOWHERE\\OUT.BIN' for writing.\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, missing);
}

TEST_F(ExportResourceTest, AFailedWriteIsAnErrorAndLeavesNoPartialFile) {
  LoadPackage({{1000, MakeContent(256 * 1024, 1)}});
  int missing = 1;
  // Files of this process may not grow past 64 KB while the export runs.
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_NE(previous, SIG_ERR);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));

  ::testing::internal::CaptureStdout();
  int result = ExportResource(1000, "T:\\VINTREL\\OUT.BIN", &missing);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  EXPECT_NE(signal(SIGXFSZ, previous), SIG_ERR);

  EXPECT_EQ(0, result);
  EXPECT_EQ(0, missing);
  EXPECT_EQ("\nFatal error.  Can't open 'T:\\VINTREL\\OUT.BIN' for writing.\n", console);
  EXPECT_FALSE(Exists("VINTREL\\OUT.BIN"));
}

// A resource that exists but whose bytes were damaged after packing cannot be
// had: the export reports it and writes nothing, and the missing flag stays
// clear, so the phase stops with an I/O error instead of skipping the file.
TEST_F(ExportResourceTest, DamagedResourceBytesCannotBeHad) {
  Bytes content = MakeContent(3000, 5);
  BundleResource resource = {RESOURCE_TYPE, 1000, content.data(), content.size()};
  Bytes module = ToBytes("resources follow\n");
  ASSERT_TRUE(BundleBuild(&resource, 1, &module));
  module[100] ^= 0x01;  // inside the resource's bytes
  WriteFile("LIB\\ROTTED.DLL", module);
  setenv("LIBPATH", "T:\\LIB", 1);
  char failName[CCH_MAXPATH] = "";
  ASSERT_EQ(NO_ERROR, DosLoadModule(failName, sizeof failName, "ROTTED", &OwnModule));
  int missing = 1;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, ExportResource(1000, "T:\\VINTREL\\OUT.BIN", &missing));
  EXPECT_EQ("\nFatal error.  Can't get resource 1000 for export.\n",
            ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, missing);
  EXPECT_FALSE(Exists("VINTREL\\OUT.BIN"));
}

// Text that compresses, longer than the piece the export writes at a time.
Bytes CompressibleContent(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += "say 'step " + std::to_string(line % 977) + "'\r\n";
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

uint32_t Le32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

void SetLe32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

class CompressedExportTest : public PhaseTest {
 protected:
  // A module whose only resource, 1000, is stored compressed by `method`.
  Bytes CompressedModule(const Bytes& content, BundleMethod method) {
    Bytes stored;
    EXPECT_TRUE(BundleEncode(method, content.data(), content.size(), &stored));
    BundleEntry entry = {RESOURCE_TYPE,
                         1000,
                         0,
                         uint32_t(stored.size()),
                         BundleCrc32(stored.data(), stored.size()),
                         method,
                         uint32_t(content.size()),
                         BundleCrc32(content.data(), content.size())};
    Bytes tail;
    EXPECT_TRUE(BundleTail(&entry, 1, &tail));
    Bytes module = ToBytes("resources follow\n");
    module.insert(module.end(), stored.begin(), stored.end());
    module.insert(module.end(), tail.begin(), tail.end());
    return module;
  }
  void Load(const Bytes& module) {
    static int serial = 0;
    std::string name = "ZIP" + std::to_string(++serial);
    WriteFile("LIB\\" + name + ".DLL", module);
    setenv("LIBPATH", "T:\\LIB", 1);
    char failName[CCH_MAXPATH] = "";
    ASSERT_EQ(NO_ERROR, DosLoadModule(failName, sizeof failName, name.c_str(), &OwnModule));
  }
  void DamagedStopsWithNoFileLeft(const Bytes& content, const Bytes& good);
};

constexpr BundleMethod kCompressed[] = {BundleMethod::Zstd, BundleMethod::Lzma2, BundleMethod::ZpfStreams};

// A patch, as the packer stores: scattered changes and an insertion, so that
// each of its streams has bytes.
Bytes PatchContent() {
  const Bytes old = CompressibleContent(200000);
  Bytes now = old;
  for (size_t i = 50; i < now.size(); i += 613) now[i] = static_cast<uint8_t>(now[i] ^ 0x04);
  const Bytes inserted = ToBytes(std::string(60000, 'x'));
  Bytes text = CompressibleContent(60000);
  for (size_t i = 0; i < text.size(); i += 7) text[i] = inserted[i];
  now.insert(now.begin() + 100000, text.begin(), text.end());
  ZpfEncodeOptions options;
  options.jobs = 1;
  Bytes patch;
  EXPECT_EQ(ZpfEncode(old.data(), old.size(), now.data(), now.size(), options, &patch), ZPF_ENCODE_OK);
  return patch;
}

TEST_F(CompressedExportTest, WritesTheResourceBytesExactly) {
  const Bytes content = PatchContent();
  for (BundleMethod method : kCompressed) {
    SCOPED_TRACE("method " + std::to_string(uint32_t(method)));
    Bytes module = CompressedModule(content, method);
    ASSERT_LT(module.size(), content.size() / 4);  // it is stored compressed
    Load(module);
    int missing = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, ExportResource(1000, "T:\\VINTREL\\OUT.BIN", &missing));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, missing);
    EXPECT_EQ(content, ReadFile("VINTREL\\OUT.BIN"));
  }
}

// Stored bytes that do not decode to exactly the resource: the export says it
// cannot get the resource (an input error, not a missing patch) and leaves no
// file, whatever it had written before it found out.
TEST_F(CompressedExportTest, DamagedTruncatedOrWrongSizeStopsWithNoFileLeft) {
  const Bytes content = PatchContent();
  for (BundleMethod method : kCompressed) {
    SCOPED_TRACE("method " + std::to_string(uint32_t(method)));
    DamagedStopsWithNoFileLeft(content, CompressedModule(content, method));
  }
}

void CompressedExportTest::DamagedStopsWithNoFileLeft(const Bytes& content, const Bytes& good) {
  const size_t trailer = good.size() - BUNDLE_TRAILER_SIZE;
  const size_t entry = trailer - BUNDLE_ENTRY_SIZE;
  const size_t data = 17;  // "resources follow\n"
  const uint32_t stored = Le32(good, entry + 12);
  const struct {
    const char* what;
    size_t at;  // a byte to change, or a 32-bit field to set
    uint32_t value;
    bool field;
  } cases[] = {
      {"a stored byte changed", data + stored / 2, 0x20, false},
      {"the last stored byte changed", data + stored - 1, 0x01, false},
      {"the stored bytes cut short", entry + 12, stored - 3, true},
      {"a size one byte larger", entry + 24, uint32_t(content.size() + 1), true},
      {"a size one byte smaller", entry + 24, uint32_t(content.size() - 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes module = good;
    if (c.field) {
      SetLe32(&module, c.at, c.value);
    } else {
      module[c.at] ^= static_cast<uint8_t>(c.value);
    }
    // The checks made to match, so that only decoding can tell.
    SetLe32(&module, entry + 16, BundleCrc32(module.data() + data, Le32(module, entry + 12)));
    SetLe32(&module, trailer + 28, BundleCrc32(module.data() + entry, BUNDLE_ENTRY_SIZE));
    Load(module);
    int missing = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, ExportResource(1000, "T:\\VINTREL\\OUT.BIN", &missing));
    EXPECT_EQ("\nFatal error.  Can't get resource 1000 for export.\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, missing);
    EXPECT_FALSE(Exists("VINTREL\\OUT.BIN"));
  }
}

class SharedOperationsTest : public PhaseTest {};

TEST_F(SharedOperationsTest, ClearFileAttributesKeepsDatesAndOtherBits) {
  WriteFile("VINTREL\\A.DLL", ToBytes("x"));
  FILESTATUS3 set{};
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo("T:\\VINTREL\\A.DLL", FIL_STANDARD, &set, sizeof set));
  set.fdateLastWrite.year = 16;  // 1996-05-03 14:06:08
  set.fdateLastWrite.month = 5;
  set.fdateLastWrite.day = 3;
  set.ftimeLastWrite.hours = 14;
  set.ftimeLastWrite.minutes = 6;
  set.ftimeLastWrite.twosecs = 4;
  set.attrFile = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
  ASSERT_EQ(NO_ERROR, DosSetPathInfo("T:\\VINTREL\\A.DLL", FIL_STANDARD, &set, sizeof set, 0));
  FILESTATUS3 before{};
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo("T:\\VINTREL\\A.DLL", FIL_STANDARD, &before, sizeof before));
  ASSERT_TRUE(before.attrFile & FILE_READONLY);

  EXPECT_EQ(NO_ERROR, ClearFileAttributes("T:\\VINTREL\\A.DLL"));

  FILESTATUS3 after{};
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo("T:\\VINTREL\\A.DLL", FIL_STANDARD, &after, sizeof after));
  EXPECT_EQ(before.attrFile & ~(FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM), after.attrFile);
  EXPECT_EQ(0, memcmp(&before.fdateLastWrite, &after.fdateLastWrite, 4));
  EXPECT_FALSE(IsReadOnly("VINTREL\\A.DLL"));

  EXPECT_NE(NO_ERROR, ClearFileAttributes("T:\\VINTREL\\NONE.DLL"));
  EXPECT_FALSE(Exists("VINTREL\\NONE.DLL"));
}

// A backup copy left by an earlier run may be the only copy of an old
// revision: it goes only when the installed file holds the same bytes.
TEST_F(SharedOperationsTest, DropCatalogueEntryDeletesOnlyABackupCopyEqualToTheInstalledFile) {
  struct Case {
    const char* what;
    const char* installed;  // nullptr: no installed file
    bool deleted;
  };
  const Case cases[] = {
      {"installed file with the same bytes", "copy", true},
      {"installed file of another revision", "newer", false},
      {"installed file longer by one byte", "copy!", false},
      {"no installed file", nullptr, false},
  };
  const std::string name = "VNTBACK\\VBKUI.HLP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFileCatalogue();
    RemoveTree(Installed(name));
    WriteFile(Backup(name), ToBytes("copy"));
    if (c.installed != nullptr) WriteFile(Installed(name), ToBytes(c.installed));

    ::testing::internal::CaptureStdout();
    unsigned long rc = DropCatalogueEntry(INSTALL_DIR, WORK_DIR, 29);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    EXPECT_EQ(c.deleted, rc == NO_ERROR);
    EXPECT_EQ(0, FileCatalogue[29].ResourceId);
    EXPECT_EQ(!c.deleted, Exists(Backup(name)));
    if (!c.deleted) {
      EXPECT_EQ(ToBytes("copy"), ReadFile(Backup(name)));
    }
    EXPECT_EQ(1000, FileCatalogue[0].ResourceId);
  }
  // No copy there: nothing to delete, the entry is dropped all the same.
  EXPECT_NE(NO_ERROR, DropCatalogueEntry(INSTALL_DIR, WORK_DIR, 1));
  EXPECT_EQ(0, FileCatalogue[1].ResourceId);
}

// A directory whose derived paths exceed 259 characters ends each phase with
// its own message instead of a cut or overflowing path.
TEST_F(SharedOperationsTest, EveryPhaseRefusesAPathThatDoesNotFit) {
  const std::string longDir = "T:\\" + std::string(250, 'W');
  struct Case {
    const char* phase;
    int (*run)(const char*, const char*);
    bool longInstall;  // else the work directory is the long one
    const char* output;
  };
  const Case cases[] = {
      {"export", ExportPatches, false,
       "Exporting file patches....\n\tExporting patch for file VNTLCOMN.DLL...."},
      {"check", CheckFileVersions, true, "Checking file versions....\n\tChecking VNTLCOMN.DLL...."},
      {"backup", BackupFiles, true, "Backing up current files....\n\tBacking up VNTLCOMN.DLL...."},
      {"patch", PatchFiles, false, "Patching files....\n\tPatching VNTLCOMN.DLL...."},
      {"install", InstallFiles, true, "Updating files....\n\tUpdating VNTLCOMN.DLL...."},
      {"script export", ExportScripts, false, "\tExporting file [VNTINST.cmd]...."},
      {"scripts", InstallScripts, false, "Updating files....\n\tUpdating file [VNTINST.cmd]...."},
  };
  LoadPackage(StandardPackage());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ResetFileCatalogue();
    const std::string install = c.longInstall ? longDir : INSTALL_DIR;
    const std::string work = c.longInstall ? WORK_DIR : longDir;
    const char* name = c.run == InstallScripts || c.run == ExportScripts ? "VNTINST.cmd" : "VNTLCOMN.DLL";

    ::testing::internal::CaptureStdout();
    int result = c.run(install.c_str(), work.c_str());
    std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(0, result);
    EXPECT_EQ(std::string(c.output) + "path too long\n\nFatal Error.  The path of " + name +
                  " in directory " + longDir + " is longer than 259 characters.\n",
              console);
  }

  // The recovery script is not written, and the clean-up passes over them.
  ::testing::internal::CaptureStdout();
  WriteRecoveryScript(longDir.c_str(), WORK_DIR);
  DeletePatchFiles(INSTALL_DIR, longDir.c_str());
  DeletePatchedFiles(INSTALL_DIR, longDir.c_str());
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

}  // namespace
