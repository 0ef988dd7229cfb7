// What became of an open stream's file since it was opened.
#include <sys/stat.h>

#include <cstdio>

#include "platform/files.h"

int PlatformStreamHasOneName(FILE* stream) {
  int fd = fileno(stream);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? 1 : 0;
}
