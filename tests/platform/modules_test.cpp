// Module search, module names, process information and resources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/os2.h"
#include "temp_drive.h"

namespace {

class ModulesTest : public TempDrive {
 protected:
  void SetUp() override {
    TempDrive::SetUp();
    for (const char* variable : {"BEGINLIBPATH", "LIBPATH", "ENDLIBPATH"}) unsetenv(variable);
    MakeHostDir("Begin");
    MakeHostDir("Lib");
    MakeHostDir("End");
  }
  void TearDown() override {
    for (const char* variable : {"BEGINLIBPATH", "LIBPATH", "ENDLIBPATH"}) unsetenv(variable);
    TempDrive::TearDown();
  }

  // A module file: some bytes, then a bundle of type-256 resources.
  void WriteModule(const std::string& relative,
                   const std::vector<std::pair<uint32_t, std::string>>& resources) {
    std::vector<BundleResource> entries;
    for (const auto& [id, bytes] : resources) {
      entries.push_back(
          {256, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), BundleMethod::Zstd});
    }
    std::vector<uint8_t> file = {'M', 'Z', 0, 1};
    ASSERT_TRUE(BundleBuild(entries.data(), entries.size(), &file));
    WriteHost(relative, std::string(file.begin(), file.end()));
  }

  HMODULE Load(const char* name) {
    HMODULE module = 0;
    char failName[CCH_MAXPATH] = "";
    EXPECT_EQ(DosLoadModule(failName, sizeof failName, name, &module), NO_ERROR) << name;
    return module;
  }

  std::string ModuleName(HMODULE module) {
    char name[CCH_MAXPATH] = "";
    EXPECT_EQ(DosQueryModuleName(module, sizeof name, name), NO_ERROR);
    return name;
  }
};

TEST_F(ModulesTest, SearchOrderBeginThenLibThenEnd) {
  const struct {
    bool inBegin, inLib, inEnd;
    const char* found;
  } cases[] = {
      {true, true, true, "T:\\Begin\\"},
      {false, true, true, "T:\\Lib\\"},
      {false, false, true, "T:\\End\\"},
  };
  setenv("BEGINLIBPATH", "T:\\Begin", 1);
  setenv("LIBPATH", ";;Q:\\Unmapped; T:\\Lib\\ ;", 1);  // empty and unusable entries are passed over
  setenv("ENDLIBPATH", "T:\\End", 1);
  unsetenv("OS2_DRIVE_Q");
  int round = 0;
  for (const auto& c : cases) {
    // A fresh name each round: a loaded module stays loaded.
    std::string name = "ORDER" + std::to_string(round++);
    if (c.inBegin) WriteModule("Begin/" + name + ".DLL", {});
    if (c.inLib) WriteModule("Lib/" + name + ".dll", {});
    if (c.inEnd) WriteModule("End/" + name + ".Dll", {});
    SCOPED_TRACE(name);
    HMODULE module = Load(name.c_str());
    std::string found = ModuleName(module);
    EXPECT_EQ(found.substr(0, std::strlen(c.found)), c.found);
    EXPECT_EQ(found.size(), std::strlen(c.found) + name.size() + 4);
  }
}

TEST_F(ModulesTest, FoundModuleIsQueryableByNameAndHandle) {
  WriteModule("Lib/vntlcomn.dll", {});
  setenv("LIBPATH", "T:\\LIB", 1);
  HMODULE module = 0;
  EXPECT_EQ(DosQueryModuleHandle("VNTLCOMN", &module), ERROR_MOD_NOT_FOUND);  // not loaded yet

  module = Load("VNTLCOMN");
  EXPECT_NE(module, 0u);
  EXPECT_EQ(ModuleName(module), "T:\\Lib\\vntlcomn.dll");  // the file's own case
  HMODULE queried = 0;
  EXPECT_EQ(DosQueryModuleHandle("vntlcomn", &queried), NO_ERROR);
  EXPECT_EQ(queried, module);
  EXPECT_EQ(Load("VntlComn"), module);
  EXPECT_EQ(Load("T:\\LIB\\VNTLCOMN.DLL"), module);  // a full path names the same file

  // A folder on the path given relative to the current one: the module
  // keeps its file when the current folder changes.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(Load("Lib\\vntlcomn.dll"), module);
  WriteModule("Lib/RELATIVE.DLL", {{1, "r"}});
  setenv("LIBPATH", ".\\Lib", 1);
  HMODULE relative = Load("RELATIVE");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ModuleName(relative), "T:\\Lib\\RELATIVE.DLL");
  ULONG size = 0;
  EXPECT_EQ(DosQueryResourceSize(relative, 256, 1, &size), NO_ERROR);
  EXPECT_EQ(DosFreeModule(module), NO_ERROR);
  EXPECT_EQ(DosFreeModule(module), NO_ERROR);

  // Two loads, two frees: then the handle is gone.
  EXPECT_EQ(DosFreeModule(module), NO_ERROR);
  EXPECT_EQ(DosQueryModuleHandle("VNTLCOMN", &queried), NO_ERROR);
  EXPECT_EQ(DosFreeModule(module), NO_ERROR);
  EXPECT_EQ(DosQueryModuleHandle("VNTLCOMN", &queried), ERROR_MOD_NOT_FOUND);
  char name[CCH_MAXPATH];
  EXPECT_EQ(DosQueryModuleName(module, sizeof name, name), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFreeModule(module), ERROR_INVALID_HANDLE);
}

TEST_F(ModulesTest, HostFolderOnlyReachableThroughZ) {
  setenv("LIBPATH", (root_ + "/Lib").c_str(), 1);  // a plain host folder on the path
  WriteModule("Lib/HOSTLIB.DLL", {});
  unsetenv("OS2_DRIVE_Z");
  HMODULE module = Load("HOSTLIB");
  // T: holds it, so the drive form names T:, not Z:.
  EXPECT_EQ(ModuleName(module), "T:\\Lib\\HOSTLIB.DLL");
}

TEST_F(ModulesTest, ModuleNotFoundGivesTheFailingName) {
  setenv("LIBPATH", "T:\\Lib", 1);
  const struct {
    const char* name;
    ULONG cap;
    const char* failName;
  } cases[] = {
      {"NOSUCH", CCH_MAXPATH, "NOSUCH"},
      {"NOSUCHMODULE", 5, "NOSU"},  // cut to the buffer
      {"NOSUCH", 0, nullptr},       // nothing written
      {"Lib", CCH_MAXPATH, "Lib"},  // a folder is no module
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char failName[CCH_MAXPATH + 1];
    std::memset(failName, 0, sizeof failName);
    failName[c.cap] = 'G';
    HMODULE module = 77;
    EXPECT_EQ(DosLoadModule(failName, c.cap, c.name, &module), ERROR_MOD_NOT_FOUND);
    if (c.cap > 0) {
      EXPECT_STREQ(failName, c.failName);
    }
    EXPECT_EQ(failName[c.cap], 'G');
  }
  unsetenv("LIBPATH");
  HMODULE module;
  EXPECT_EQ(DosLoadModule(nullptr, 0, "NOSUCH", &module), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(DosLoadModule(nullptr, 0, "", &module), ERROR_INVALID_NAME);
}

TEST_F(ModulesTest, ModuleNameBufferAndHandleErrors) {
  WriteModule("Lib/SHORT.DLL", {});
  setenv("LIBPATH", "T:\\Lib", 1);
  HMODULE module = Load("SHORT");
  char name[32];
  std::memset(name, 'G', sizeof name);
  EXPECT_EQ(DosQueryModuleName(module, 16, name), ERROR_BUFFER_OVERFLOW);  // 16 characters and NUL
  EXPECT_EQ(DosQueryModuleName(module, 5, name), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(name[0], 'G');
  EXPECT_EQ(DosQueryModuleName(module, 17, name), NO_ERROR);
  EXPECT_STREQ(name, "T:\\Lib\\SHORT.DLL");
  EXPECT_EQ(name[17], 'G');
  EXPECT_EQ(DosQueryModuleName(12345, sizeof name, name), ERROR_INVALID_HANDLE);
}

TEST_F(ModulesTest, OwnModuleIsTheRunningExecutable) {
  PTIB tib = nullptr;
  PPIB pib = nullptr;
  ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), NO_ERROR);
  ASSERT_NE(pib, nullptr);
  EXPECT_EQ(pib->pib_ulpid, static_cast<ULONG>(getpid()));
  char os2Name[CCH_MAXPATH];
  ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof os2Name, os2Name), NO_ERROR);
  char host[4096];
  ASSERT_EQ(Os2PathToHost(os2Name, host, sizeof host), NO_ERROR);
  char self[4096] = "";
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_STREQ(host, self);
  // The own module was not loaded through DosLoadModule.
  HMODULE byName;
  EXPECT_EQ(DosQueryModuleHandle("platform_tests", &byName), ERROR_MOD_NOT_FOUND);
  // The test program carries no bundle: its resources cannot be had.
  ULONG size;
  EXPECT_EQ(DosQueryResourceSize(pib->pib_hmte, 256, 1000, &size), ERROR_CRC);
  EXPECT_EQ(DosQueryResourceSize(0, 256, 1000, &size), ERROR_CRC);
}

TEST_F(ModulesTest, ResourcesComeStraightFromTheModuleFile) {
  const std::string compressed = std::string(70000, 'z') + "end";  // stored compressed
  WriteModule("Lib/FIXTURE.DLL",
              {{1000, "patch one"}, {1001, ""}, {10000, "/* script */\r\n"}, {1003, compressed}});
  setenv("LIBPATH", "T:\\Lib", 1);
  HMODULE module = Load("FIXTURE");
  const struct {
    ULONG type;
    ULONG id;
    APIRET rc;
    const char* bytes;
  } cases[] = {
      {256, 1000, NO_ERROR, "patch one"},           {256, 1001, NO_ERROR, ""},  // zero size
      {256, 10000, NO_ERROR, "/* script */\r\n"},   {256, 1002, ERROR_INVALID_RESOURCE, nullptr},
      {300, 1000, ERROR_INVALID_RESOURCE, nullptr}, {0, 1000, ERROR_INVALID_PARAMETER, nullptr},
      {256, 1003, NO_ERROR, compressed.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Read a piece at a time, the same bytes.
    HRESOURCE open = 0;
    EXPECT_EQ(PlatformOpenResource(module, c.type, c.id, &open), c.rc);
    if (c.rc == NO_ERROR) {
      std::string streamed;
      char piece[4000];
      ULONG got = 0;
      while (PlatformReadResource(open, piece, sizeof piece, &got) == NO_ERROR && got > 0)
        streamed.append(piece, got);
      EXPECT_EQ(streamed, c.bytes);
      EXPECT_EQ(PlatformCloseResource(open), NO_ERROR);
      EXPECT_EQ(PlatformReadResource(open, piece, sizeof piece, &got), ERROR_INVALID_HANDLE);  // closed
    }
    ULONG size = 4242;
    EXPECT_EQ(DosQueryResourceSize(module, c.type, c.id, &size), c.rc);
    PVOID bytes = nullptr;
    EXPECT_EQ(DosGetResource(module, c.type, c.id, &bytes), c.rc);
    if (c.bytes == nullptr) {
      EXPECT_EQ(size, 4242u);
      continue;
    }
    ASSERT_EQ(size, std::strlen(c.bytes));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), c.bytes);
    EXPECT_EQ(DosFreeResource(bytes), NO_ERROR);
    EXPECT_EQ(DosFreeResource(bytes), ERROR_INVALID_PARAMETER);  // only once
  }
  ULONG size;
  EXPECT_EQ(DosQueryResourceSize(12345, 256, 1000, &size), ERROR_INVALID_HANDLE);
}

TEST_F(ModulesTest, HeldResourcesStayValidAndLaterQueriesSeeTheFileAnew) {
  WriteModule("Lib/FRESH.DLL", {{1000, "first"}, {1001, "second"}});
  setenv("LIBPATH", "T:\\Lib", 1);
  HMODULE module = Load("FRESH");
  PVOID first = nullptr;
  PVOID second = nullptr;
  ASSERT_EQ(DosGetResource(module, 256, 1000, &first), NO_ERROR);
  ASSERT_EQ(DosGetResource(module, 256, 1001, &second), NO_ERROR);
  EXPECT_EQ(DosFreeResource(first), NO_ERROR);
  EXPECT_EQ(std::string(static_cast<const char*>(second), 6), "second");
  EXPECT_EQ(DosFreeResource(second), NO_ERROR);

  // Replaced on disk while a resource is held: the held image stays whole.
  ASSERT_EQ(DosGetResource(module, 256, 1000, &first), NO_ERROR);
  unlink(Host("Lib/FRESH.DLL").c_str());
  WriteModule("Lib/FRESH.DLL", {{1000, "rewritten"}});
  EXPECT_EQ(std::string(static_cast<const char*>(first), 5), "first");
  EXPECT_EQ(DosFreeResource(first), NO_ERROR);

  // Nothing held: the next query reads the new file.
  ULONG size = 0;
  ASSERT_EQ(DosQueryResourceSize(module, 256, 1000, &size), NO_ERROR);
  EXPECT_EQ(size, 9u);
  // Rewritten in place, same file: seen too.
  WriteModule("Lib/FRESH.DLL", {{1000, "in place, longer"}});
  ASSERT_EQ(DosQueryResourceSize(module, 256, 1000, &size), NO_ERROR);
  EXPECT_EQ(size, 16u);
  // A module file that is gone cannot be read: an error, not a missing resource.
  unlink(Host("Lib/FRESH.DLL").c_str());
  EXPECT_EQ(DosQueryResourceSize(module, 256, 1000, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(ModulesTest, DamagedModuleFilesFailQueriesWithoutCrashing) {
  WriteModule("Lib/GOOD.DLL", {{1000, "patch bytes here"}});
  std::string good = ReadHost("Lib/GOOD.DLL");
  setenv("LIBPATH", "T:\\Lib", 1);
  // Only an intact bundle answers "no such resource": a file without one, or
  // with one that is damaged or cut short, has lost its resources, so that a
  // damaged package is never taken for one without patches.
  const struct {
    const char* name;
    std::string content;
    APIRET rc;
  } cases[] = {
      {"EMPTY", "", ERROR_CRC},
      {"PLAIN", "just an ordinary library", ERROR_CRC},
      {"CUTEND", good.substr(0, good.size() - 1), ERROR_CRC},  // the trailer is gone
      {"CUTHEAD", good.substr(10), ERROR_CRC},                 // the bundle's head is gone
      {"TRAILER", good.substr(0, good.size() - 6) + "XXXXXX", ERROR_CRC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHost(std::string("Lib/") + c.name + ".DLL", c.content);
    HMODULE module = Load(c.name);
    ULONG size = 0;
    PVOID bytes = nullptr;
    EXPECT_EQ(DosQueryResourceSize(module, 256, 1000, &size), c.rc);
    EXPECT_EQ(DosGetResource(module, 256, 1000, &bytes), c.rc);
    EXPECT_EQ(bytes, nullptr);
  }
}

// A resource whose bytes were damaged after packing still has its size, but
// its bytes are refused, so nothing damaged is ever written out as a patch or
// a script; the other resources stay available.
TEST_F(ModulesTest, DamagedResourceBytesAreRefused) {
  WriteModule("Lib/GOOD.DLL", {{1000, "patch bytes here"}, {1001, "script text"}});
  std::string image = ReadHost("Lib/GOOD.DLL");
  size_t at = image.find("patch bytes here");
  ASSERT_NE(at, std::string::npos);
  image[at + 3] ^= 0x20;
  WriteHost("Lib/BITROT.DLL", image);
  setenv("LIBPATH", "T:\\Lib", 1);
  HMODULE module = Load("BITROT");
  ULONG size = 0;
  EXPECT_EQ(DosQueryResourceSize(module, 256, 1000, &size), NO_ERROR);
  EXPECT_EQ(size, 16u);
  PVOID bytes = nullptr;
  EXPECT_EQ(DosGetResource(module, 256, 1000, &bytes), ERROR_CRC);
  EXPECT_EQ(bytes, nullptr);
  ASSERT_EQ(DosGetResource(module, 256, 1001, &bytes), NO_ERROR);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), 11), "script text");
  EXPECT_EQ(DosFreeResource(bytes), NO_ERROR);
}

}  // namespace
