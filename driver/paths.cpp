/*
 * Formats a path into a CCH_MAXPATH buffer; an encoding error or a cut path empties it and returns
 * 0.
 */
#include "driver/paths.h"

#include <cstdarg>
#include <cstdio>

int FormatPath(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, CCH_MAXPATH, format, args);
  va_end(args);
  if (length < 0 || length >= static_cast<int>(CCH_MAXPATH)) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}
