// The engine's CRC-32 of streams and files, read through the engine's chunk.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/files.h"
#include "zpf/engine_state.h"
#include "zpf/zpf.h"

uint32_t ZpfCrcOfStream(FILE* stream) { return ZpfCrcOfStreamFrom(stream, 0); }

uint32_t ZpfCrcOfStreamFrom(FILE* stream, uint32_t crc) {
  // The engine's work area, unless a patch is being applied (a progress
  // callback may ask for a checksum): then a chunk of its own.
  std::unique_ptr<uint8_t[]> own;
  uint8_t* chunk = g_zpfWorkArea;
  if (g_zpfEngine.work != nullptr) {
    own.reset(new (std::nothrow) uint8_t[ZPF_CRC_CHUNK_SIZE]);
    chunk = own.get();
  }
  if (chunk == nullptr) {
    for (int c; (c = fgetc(stream)) != EOF;) crc = CrcUpdate(c, crc);
    return crc;
  }
  size_t got;
  size_t most = 0;
  while ((got = fread(chunk, 1, ZPF_CRC_CHUNK_SIZE, stream)) > 0) {
    crc = CrcOfBuffer(chunk, got, crc);
    most = std::max(most, got);
  }
  if (chunk == g_zpfWorkArea) g_zpfEngine.workAreaWarm = std::max(g_zpfEngine.workAreaWarm, most);
  return crc;
}

// Read, not mapped: a file just written sits in the cache in small pieces,
// and on a virtual machine each page of a fresh mapping costs a fault at its
// first touch, several times what reading it costs.
uint32_t CrcOfFile(const char* path) {
  FILE* file = PlatformOpenFile(path, "rb");
  if (file == nullptr) return 0;
  // Reads go straight into the chunk, not through a stream buffer as well.
  (void)setvbuf(file, nullptr, _IONBF, 0);  // a refusal only costs a copy
  uint32_t crc = ZpfCrcOfStream(file);
  (void)fclose(file);  // only read
  return crc;
}
