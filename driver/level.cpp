/*
 * Defines the program's own module handle, zero until the run sequence stores it.
 */
#include "driver/level.h"

HMODULE OwnModule = 0;
