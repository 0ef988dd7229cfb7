// The ZELTA patch engine: reads and applies ZPF patch files.
// This header is the engine's whole interface. The engine knows nothing of
// the update utility; it opens, tests and stamps files through platform/files.h
// so that it takes OS/2 paths.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zpf/crc32.h"

typedef int16_t ZPF_STATUS;

// Status codes of ZPF_Patch (0 = success).
constexpr ZPF_STATUS ZPF_BUSY = -1;
constexpr ZPF_STATUS ZPF_OK = 0;
constexpr ZPF_STATUS ZPF_OUT_OF_MEMORY = 1;
constexpr ZPF_STATUS ZPF_CANT_OPEN_ZPF = 2;
constexpr ZPF_STATUS ZPF_INVALID_ZPF = 3;
constexpr ZPF_STATUS ZPF_VERSION_MISMATCH = 4;
constexpr ZPF_STATUS ZPF_INCORRECT_OLD = 6;
constexpr ZPF_STATUS ZPF_CANT_OPEN_OLD = 7;
constexpr ZPF_STATUS ZPF_CANT_CREATE_NEW = 8;
constexpr ZPF_STATUS ZPF_NEW_CORRUPTED = 9;
constexpr ZPF_STATUS ZPF_SAME_FILE = 10;
constexpr ZPF_STATUS ZPF_ALREADY_PATCHED = 11;
constexpr ZPF_STATUS ZPF_WRONG_PASSWORD = 12;

// A header as ZPF_ReadHead hands it to its caller.
struct ZPF_HEADINFO {
  char version[4];  // terminated only when shorter than 4 characters
  char oldName[256];
  char newName[256];
  char authorName[256];
  char comment[2048];
  uint32_t oldCrc;
  uint16_t blockSize;
  uint32_t blockCount;
  uint16_t hasPassword;
};

typedef void (*ZPF_CALLBACK)(void);

const char* ZPF_ErrorText(ZPF_STATUS code);
const char* ZPF_LastErrorText(void);
void ZPF_SetCallback(ZPF_CALLBACK callback, int16_t interval);
void ZPF_SetPassword(const char* text);
// 1 header read; 0 cannot open; -1 wrong magic; -2 wrong version.
ZPF_STATUS ZPF_ReadHead(const char* path, ZPF_HEADINFO* info);
ZPF_STATUS ZPF_Patch(const char* patchPath, const char* oldPath, const char* newPath);

// How ZPF_PatchStreams reaches OLD and NEW: through hooks, so that neither
// is opened before the checks that come before it have passed.
struct ZPF_STREAM_HOOKS {
  void* context;  // handed to both hooks
  // Called once the patch and its password are proved, with the patch's
  // newCrc. Returns ZPF_ALREADY_PATCHED when NEW already holds that file,
  // ZPF_CANT_OPEN_OLD when there is no OLD, or ZPF_OK with *oldFile set to
  // OLD for reading (nullptr: OLD exists but cannot be opened).
  ZPF_STATUS (*openOld)(void* context, uint32_t newCrc, FILE** oldFile);
  // Called once OLD's CRC-32 is proved. Returns ZPF_OK with *newFile set to
  // an empty stream open for writing, or the status of the refusal
  // (ZPF_SAME_FILE, ZPF_CANT_CREATE_NEW).
  ZPF_STATUS (*createNew)(void* context, FILE** newFile);
};

// ZPF_Patch's work on open streams (ZPF_Patch does the same work, reading
// the patch and OLD from the host's mappings where it may map them); a
// caller that holds its files in memory (fmemopen, open_memstream) can run
// it with no file system. Reads the patch from its start, proves header and
// password, opens OLD through the hook and proves its CRC-32 (read from the
// start of the stream), creates NEW through the hook, writes NEW's bytes to
// it and flushes it. The checks come in ZPF_Patch's order and give its
// statuses. ZPF_OK means the blocks are written: the caller closes its
// streams and accepts NEW only if its CRC-32 is *newCrc (set once the header
// is read, else 0; newCrc may be nullptr). Never writes more than the
// header's newSize bytes to NEW. The status is also the last status. The
// streams stay the caller's to close; patch and OLD must be seekable. The
// engine reads and writes in pieces of its own, so a file stream made
// unbuffered (setvbuf _IONBF) spares a copy of every byte; leave memory
// streams buffered: unbuffered, they are read one byte per call.
ZPF_STATUS ZPF_PatchStreams(FILE* patch, const ZPF_STREAM_HOOKS* hooks, uint32_t* newCrc);

// ZPF_PatchStreams for streams on files, as ZPF_Patch runs it: the patch and
// the OLD the hook opens are read in memory where the host can show them so,
// and *writtenCrc gets the CRC-32 of the bytes written to NEW, every write
// checked: what reading NEW back would give, without a second pass over it.
// The caller accepts NEW when *writtenCrc equals *newCrc and its own flush
// and close succeed. The views stay until the next application or the end
// of the process, as ZPF_Patch's do.
ZPF_STATUS ZPF_PatchFileStreams(FILE* patch, const ZPF_STREAM_HOOKS* hooks, uint32_t* newCrc,
                                uint32_t* writtenCrc);

// CRC-32 (ISO-HDLC) of a file's bytes (zpf/crc32.h has the other forms);
// 0 when the file cannot be opened.
uint32_t CrcOfFile(const char* path);
