/*
 * Finds the product module's folder: takes VNTLCOMN's handle if it is loaded, otherwise loads it,
 * then cuts the module's full name at its last backslash.
 */
#include "driver/module_search.h"

#include <cstdio>
#include <cstring>

#include "driver/level.h"
#include "platform/os2.h"

void FindInstallDirByModule(char* installDir) {
  installDir[0] = '\0';
  HMODULE module = 0;
  bool haveModule = DosQueryModuleHandle(PRODUCT_MODULE_NAME, &module) == NO_ERROR;
  if (!haveModule) {
    char failName[CCH_MAXPATH];
    // failName takes the name of whatever blocked the load; it is not reported.
    haveModule = DosLoadModule(failName, sizeof failName, PRODUCT_MODULE_NAME, &module) == NO_ERROR;
  }
  if (!haveModule) {
    printf("\nNote: path for VNTLCOMN.DLL not found by loading DLL.\n\n");
    return;
  }
  if (DosQueryModuleName(module, CCH_MAXPATH, installDir) != NO_ERROR) {
    installDir[0] = '\0';
    return;
  }
  installDir[CCH_MAXPATH - 1] = '\0';  // whatever the service left there
  char* lastBackslash = strrchr(installDir, '\\');
  if (lastBackslash != nullptr) *lastBackslash = '\0';
}
