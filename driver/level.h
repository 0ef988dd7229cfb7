// Constants of the update level, and the values the run sequence sets once
// for the phases.
#pragma once

#include "platform/os2.h"

#define LEVEL_NAME "Mendra15.2"
#define LEVEL_NUMBER "2"
#define PRODUCT_MODULE_NAME "VNTLCOMN"
#define PATCHED_DIR_NAME "PATCHED"
#define BACKUP_DIR_NAME "VNTBACK"

// Resource type of everything the utility carries.
constexpr ULONG RESOURCE_TYPE = 256;

// The running program's own module, through which every embedded resource is
// read. Set by the run sequence before the first phase.
extern HMODULE OwnModule;
