// Memory advice to the host for large, long-lived tables.
#pragma once

#include <cstddef>

// Asks the host to back [memory, memory + bytes) with large pages, where it
// offers them: fewer page faults and TLB misses for tables far larger than
// the caches. memory should be aligned to 2 MiB; a host without large pages
// ignores the request.
void PlatformAdviseLargePages(void* memory, size_t bytes);
