// Times the CRC-32 of a file that is already cached and prints three speeds
// in MB/s, best of ROUNDS: CrcOfFile; the same reads with no checksum (what
// reading the file alone costs); CrcOfBuffer over one chunk in the cache
// (what the checksum alone costs).
//   zpf_bench_crc FILE [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zpf/zpf.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("Usage: zpf_bench_crc FILE [ROUNDS]\n", stderr);
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  FILE* file = fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  setvbuf(file, nullptr, _IONBF, 0);
  fseek(file, 0, SEEK_END);
  double megabytes = double(ftell(file)) / 1e6;

  uint32_t first = CrcOfFile(argv[1]);  // brings the file into the cache
  std::vector<uint8_t> chunk(1 << 17);
  double crcOfFile = 1e30, readOnly = 1e30, buffer = 1e30;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point start = Clock::now();
    if (CrcOfFile(argv[1]) != first) return 1;
    crcOfFile = std::min(crcOfFile, Seconds(start));

    rewind(file);
    start = Clock::now();
    while (fread(chunk.data(), 1, chunk.size(), file) > 0) {
    }
    readOnly = std::min(readOnly, Seconds(start));

    uint32_t crc = 0;
    size_t passes = size_t(megabytes * 1e6 / double(chunk.size())) + 1;
    start = Clock::now();
    for (size_t pass = 0; pass < passes; ++pass) crc = CrcOfBuffer(chunk.data(), chunk.size(), crc);
    buffer = std::min(buffer, Seconds(start) * megabytes * 1e6 / double(passes * chunk.size()));
    if (crc == first) fputc(' ', stderr);  // keeps the sum alive
  }
  fclose(file);
  printf("%.0f %.0f %.0f\n", megabytes / crcOfFile, megabytes / readOnly, megabytes / buffer);
  return 0;
}
