// Memory advice to the host for large, long-lived tables.
#pragma once

#include <cstddef>

// Asks the host to back [memory, memory + bytes) with large pages, where it
// offers them: fewer page faults and TLB misses for tables far larger than
// the caches. memory should be aligned to 2 MiB; a host without large pages
// ignores the request.
void PlatformAdviseLargePages(void* memory, size_t bytes);

// Has every later allocation of 1 MiB or more mapped on its own, so that
// freeing it gives the memory back to the host at once. Without it the C
// library keeps large freed buffers in each thread's heap for reuse, and a
// program that holds large files on many threads one after another grows
// to several times what it holds at any moment.
void PlatformReturnLargeBuffers();
