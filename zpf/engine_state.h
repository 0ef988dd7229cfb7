// The engine's one process-wide state, shared by the header reader and the
// applier. Internal to zpf/: callers use zpf/zpf.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/file_view.h"
#include "zpf/format.h"
#include "zpf/zpf.h"

constexpr size_t ZPF_PASSWORD_SIZE = 128;
constexpr size_t ZPF_NAME_SIZE = 256;
constexpr size_t ZPF_COMMENT_SIZE = ZPF_MAX_COMMENT_LENGTH + 1;
constexpr int32_t ZPF_DEFAULT_INTERVAL = 100;

// Allocates the engine's memory for one application; nullptr when memory
// runs out.
typedef uint8_t* (*ZpfWorkAllocator)(size_t size);

struct ZpfEngineState {
  ZPF_STATUS lastStatus = ZPF_OK;
  ZPF_CALLBACK callback = nullptr;
  int32_t interval = ZPF_DEFAULT_INTERVAL;
  char password[ZPF_PASSWORD_SIZE] = {};
  // The memory of the patch being applied (NEW's buffer and, for a patch
  // not held in memory, its data buffer and control bitmap), released with
  // delete[]; while it exists the engine is busy.
  uint8_t* work = nullptr;
  size_t workSize = 0;
  uint8_t header[ZPF_HEADER_SIZE] = {};
  // The views of the last application's patch and OLD (zpf/patch.cpp):
  // here, beside what every application touches, not on a page of their own.
  PlatformFileView lastViews[2];
  // Bytes at the start of g_zpfWorkArea that this process has written
  // already: its pages are no longer fresh, and NEW's pieces may span them.
  size_t workAreaWarm = 0;
  char authorName[ZPF_NAME_SIZE] = {};
  char oldName[ZPF_NAME_SIZE] = {};
  char newName[ZPF_NAME_SIZE] = {};
  char comment[ZPF_COMMENT_SIZE] = {};
  // Replaceable so that tests can make the allocation fail.
  ZpfWorkAllocator allocateWork = nullptr;
};

extern ZpfEngineState g_zpfEngine;

// The engine's one large buffer, shared because its first touch costs fresh
// pages: while the engine is busy it caches OLD's pages; otherwise its
// start is the chunk through which a file's CRC-32 is read.
constexpr size_t ZPF_WORK_AREA_SIZE = 1 << 20;
constexpr size_t ZPF_CRC_CHUNK_SIZE = 1 << 17;
extern uint8_t g_zpfWorkArea[ZPF_WORK_AREA_SIZE];

// OLD's first bytes, as many as a jump reaches, read into memory where the
// applier keeps them between applications (zpf/patch.cpp): a mapping of a
// file costs a fault for every page first touched, on a virtual machine
// many times what reading the page costs.
constexpr size_t ZPF_OLD_WINDOW_SIZE = size_t{ZPF_MAX_JUMP} + 1;

// Size of an open stream in bytes (its position is kept); 0 when unknown.
uint64_t ZpfStreamSize(FILE* stream);
// CRC-32 of a stream's bytes from its read position to its end, where it
// leaves the stream. A read error ends the sum.
uint32_t ZpfCrcOfStream(FILE* stream);
// The same, continuing from crc, a finished CRC-32 of the bytes before.
uint32_t ZpfCrcOfStreamFrom(FILE* stream, uint32_t crc);
// Reads size bytes; bytes the stream cannot deliver become 0. Returns the
// number actually read.
size_t ZpfReadOrZero(FILE* stream, void* target, size_t size);

// ZPF_PatchStreams reading the patch and OLD in memory where views of them
// are given (ZPF_Patch gives the host's): patchView holds the patch's bytes
// (empty: read the stream); *oldView is looked at once the openOld hook has
// returned (oldView nullptr, or the view empty: read the stream). *written
// is set to the CRC-32 of the bytes written to NEW. *oldWindow, looked at
// like *oldView, holds OLD's first bytes only (the stream then stands just
// past them and gives the rest); it counts where *oldView is empty. With
// dataFromStream the data area is read from patch even where patchView
// holds it (the control bits are read from the view).
ZPF_STATUS ZpfPatchWithViews(FILE* patch, const PlatformFileView& patchView, const ZPF_STREAM_HOOKS& hooks,
                             const PlatformFileView* oldView, uint32_t* newCrc, uint32_t* written,
                             const PlatformFileView* oldWindow = nullptr, bool dataFromStream = false);
