// Finding the installation directory through the product module.
#pragma once

// Puts the folder of the product module's file (VNTLCOMN, loaded already or
// loadable) into the buffer of CCH_MAXPATH characters: the module's full
// name cut at its last backslash. Without the module the buffer is empty and
// a note says so on the console.
void FindInstallDirByModule(char* installDir);
