// Read-only views of whole files in memory, for readers that jump about in a
// file (the patch engine's OLD) or read it once (checksums).
#pragma once

#include <cstdint>
#include <cstdio>

struct PlatformFileView {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

// Maps the whole regular file open as `file` for reading, its pages brought
// in at once. The view holds the size the file has now. Returns false, and
// maps nothing, for a stream without a file, an empty file, or a file that
// someone else could cut short while it is mapped (a mapped file that
// shrinks under its reader ends the process with SIGBUS): only a file owned
// by this process's effective user or by root, which neither its group nor
// others may write, is mapped. The caller then reads the stream instead.
// The view outlives the stream; release it with PlatformReleaseView.
bool PlatformViewFile(FILE* file, PlatformFileView* view);

// Releases a view (an empty one is left as it is) and empties it.
void PlatformReleaseView(PlatformFileView* view);
