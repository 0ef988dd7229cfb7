#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

void PlatformAdviseLargePages(void* memory, size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#else
  (void)memory;
  (void)bytes;
#endif
}

void PlatformReturnLargeBuffers() {
  // A fixed threshold also stops the library from raising it as large
  // buffers are freed. Advice only: a refusal leaves the default.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}
