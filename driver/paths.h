// Composing paths into the fixed buffers of CCH_MAXPATH characters.
#pragma once

#include "platform/os2.h"

// Formats into a buffer of CCH_MAXPATH. Returns 1 when the whole path fits
// (at most CCH_MAXPATH - 1 characters); 0 otherwise, leaving the buffer empty.
int FormatPath(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
