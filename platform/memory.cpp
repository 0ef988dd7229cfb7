#include "platform/memory.h"

#include <sys/mman.h>

void PlatformAdviseLargePages(void* memory, size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#else
  (void)memory;
  (void)bytes;
#endif
}
