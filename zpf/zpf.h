// The ZELTA patch engine: reads and applies ZPF patch files.
// This header is the engine's whole interface. The engine knows nothing of
// the update utility; it opens, tests and stamps files through platform/files.h
// so that it takes OS/2 paths.
#pragma once

#include <cstdint>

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

// CRC-32 (ISO-HDLC). Values are always finished CRCs: the start value is 0.
uint32_t CrcUpdate(int byte, uint32_t crc);
uint32_t CrcOfString(const char* text);
uint32_t CrcOfFile(const char* path);  // 0 when the file cannot be opened
uint32_t PasswordKey(const char* text);  // low 8 bits are the bitmap key byte
// The same CRC over a buffer, continuing from a finished value.
uint32_t CrcOfBuffer(const void* data, uint64_t size, uint32_t crc);
