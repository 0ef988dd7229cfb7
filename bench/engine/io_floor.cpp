// The fair floor of `zpf apply`: exactly the engine's file I/O with no patch
// to follow. Reads PATCH whole, OLD whole for its checksum, reads OLD again
// while writing SIZE bytes of it (zeros past its end) to NEW, stamps NEW's
// times and reads NEW back for its checksum; through unbuffered streams, in
// the engine's chunk size, with the engine's CRC-32.
//   zpf_bench_floor PATCH OLD NEW SIZE
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zpf/zpf.h"

namespace {

constexpr size_t kChunk = 1 << 17;

uint32_t CrcOfStream(FILE* file, uint8_t* chunk) {
  uint32_t crc = 0;
  size_t got;
  while ((got = fread(chunk, 1, kChunk, file)) > 0) crc = CrcOfBuffer(chunk, got, crc);
  return crc;
}

FILE* OpenUnbuffered(const char* path, const char* mode) {
  FILE* file = fopen(path, mode);
  if (file != nullptr) (void)setvbuf(file, nullptr, _IONBF, 0);  // a refusal only costs a copy
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fputs("Usage: zpf_bench_floor PATCH OLD NEW SIZE\n", stderr);
    return 2;
  }
  const char* newPath = argv[3];
  uint64_t size = strtoull(argv[4], nullptr, 10);
  static uint8_t chunk[kChunk];
  static uint8_t out[kChunk];

  FILE* patch = OpenUnbuffered(argv[1], "rb");
  if (patch == nullptr) return 1;
  while (fread(chunk, 1, kChunk, patch) > 0) {
  }
  (void)fclose(patch);  // only read
  FILE* old = OpenUnbuffered(argv[2], "rb");
  if (old == nullptr) return 1;
  uint32_t oldCrc = CrcOfStream(old, chunk);
  rewind(old);
  FILE* created = OpenUnbuffered(newPath, "wb");
  if (created == nullptr) return 1;
  for (uint64_t written = 0; written < size;) {
    size_t take = size_t(std::min<uint64_t>(kChunk, size - written));
    size_t got = fread(out, 1, take, old);
    memset(out + got, 0, take - got);
    if (fwrite(out, 1, take, created) != take) return 1;
    written += take;
  }
  (void)fclose(old);  // only read
  if (fclose(created) != 0) return 1;
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  if (utimes(newPath, times) != 0) return 1;

  FILE* back = OpenUnbuffered(newPath, "rb");
  if (back == nullptr) return 1;
  uint32_t newCrc = CrcOfStream(back, chunk);
  (void)fclose(back);                              // only read
  return (oldCrc ^ newCrc) == 0x7FFFFFFF ? 3 : 0;  // uses both sums
}
