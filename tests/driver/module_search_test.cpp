// FindInstallDirByModule against scripted module services: this test
// executable links its own DosQueryModuleHandle, DosLoadModule and
// DosQueryModuleName in place of the platform's.
#include "driver/module_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os2.h"

namespace {

// By default the handle query and the load fail while the name query succeeds; each test overrides
// what it needs.
struct FakeModules {
  APIRET handleRc = ERROR_MOD_NOT_FOUND;
  APIRET loadRc = ERROR_MOD_NOT_FOUND;
  APIRET nameRc = NO_ERROR;
  std::string name;           // what the name query writes, cut to its buffer
  bool unterminated = false;  // fill the whole buffer without a terminator
  std::vector<std::string> events;
};
FakeModules modules;
// This value appears in the events as "name 77 ...", which shows that the name was asked for the
// handle the fakes returned.
constexpr HMODULE PRODUCT_HANDLE = 77;

}  // namespace

APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod) {
  modules.events.push_back(std::string("handle ") + pszModname);
  // The handle is written only on success, so a caller that used it after a failure would pass
  // whatever it held.
  if (modules.handleRc == NO_ERROR) *phmod = PRODUCT_HANDLE;
  return modules.handleRc;
}

APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModname, PHMODULE phmod) {
  modules.events.push_back(std::string("load ") + pszModname + " " + std::to_string(cbFailName));
  if (modules.loadRc == NO_ERROR) {
    *phmod = PRODUCT_HANDLE;
  } else {
    // On failure the module name is put into the fail buffer, cut by snprintf to cbFailName.
    snprintf(pszFailName, cbFailName, "%s", pszModname);
  }
  return modules.loadRc;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
  modules.events.push_back("name " + std::to_string(hmod) + " " + std::to_string(cbName));
  // The whole buffer is filled with 'X' and no terminator, with a single backslash in the middle,
  // so the result can only end at that backslash.
  if (modules.unterminated) {
    memset(pch, 'X', cbName);
    pch[cbName / 2] = '\\';
  } else {
    snprintf(pch, cbName, "%s", modules.name.c_str());
  }
  return modules.nameRc;
}

namespace {

// Printed only when neither the handle query nor the load succeeds.
const char NOTE[] = "\nNote: path for VNTLCOMN.DLL not found by loading DLL.\n\n";

struct Case {
  const char* what;
  APIRET handleRc, loadRc, nameRc;
  std::string name;
  std::string installDir;
  std::vector<std::string> events;
  std::string console;
};

// "loaded already" makes no load call; a module in the root gives "C:" without a backslash; a name
// without a backslash is kept whole; a failing name query leaves an empty string.
TEST(ModuleSearchTest, FolderOfTheProductModuleOrNothing) {
  const std::vector<std::string> loaded = {"handle VNTLCOMN", "name 77 260"};
  const std::vector<std::string> loadedNow = {"handle VNTLCOMN", "load VNTLCOMN 260", "name 77 260"};
  const Case cases[] = {
      {"loaded already", NO_ERROR, ERROR_MOD_NOT_FOUND, NO_ERROR, "D:\\VINTREL\\VNTLCOMN.DLL", "D:\\VINTREL",
       loaded, ""},
      {"loadable", ERROR_MOD_NOT_FOUND, NO_ERROR, NO_ERROR, "D:\\APPS\\VINTREL\\VNTLCOMN.DLL",
       "D:\\APPS\\VINTREL", loadedNow, ""},
      {"in the root", NO_ERROR, NO_ERROR, NO_ERROR, "C:\\VNTLCOMN.DLL", "C:", loaded, ""},
      {"name without backslash", NO_ERROR, NO_ERROR, NO_ERROR, "VNTLCOMN.DLL", "VNTLCOMN.DLL", loaded, ""},
      {"name query fails", NO_ERROR, NO_ERROR, ERROR_INVALID_HANDLE, "D:\\VINTREL\\VNTLCOMN.DLL", "", loaded,
       ""},
      {"neither loaded nor loadable",
       ERROR_MOD_NOT_FOUND,
       ERROR_MOD_NOT_FOUND,
       NO_ERROR,
       "",
       "",
       {"handle VNTLCOMN", "load VNTLCOMN 260"},
       NOTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    modules = FakeModules();
    modules.handleRc = c.handleRc;
    modules.loadRc = c.loadRc;
    modules.nameRc = c.nameRc;
    modules.name = c.name;
    // Pre-filling with '?' shows that even an empty result is written as a terminated string.
    char installDir[CCH_MAXPATH];
    memset(installDir, '?', sizeof installDir);
    ::testing::internal::CaptureStdout();
    FindInstallDirByModule(installDir);
    EXPECT_EQ(c.console, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.installDir, installDir);
    EXPECT_EQ(c.events, modules.events);
  }
}

TEST(ModuleSearchTest, NameThatFillsTheWholeBufferStaysInsideIt) {
  modules = FakeModules();
  modules.handleRc = NO_ERROR;
  modules.unterminated = true;
  // Eight guard bytes follow the CCH_MAXPATH buffer the function is given; they must stay 'G'.
  char installDir[CCH_MAXPATH + 8];
  memset(installDir, 'G', sizeof installDir);  // guard bytes behind the buffer
  FindInstallDirByModule(installDir);
  // Cut at the backslash placed at half the buffer: for 260 that gives 130 'X' characters.
  EXPECT_EQ(std::string(CCH_MAXPATH / 2, 'X'), installDir);
  EXPECT_EQ(std::string(8, 'G'), std::string(installDir + CCH_MAXPATH, 8));
}

}  // namespace
