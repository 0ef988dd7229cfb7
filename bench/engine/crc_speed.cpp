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

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("Usage: zpf_bench_crc FILE [ROUNDS]\n", stderr);
    return 2;
  }
  int rounds = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 10)) : 5;
  if (rounds < 1) rounds = 1;
  FILE* file = fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  (void)setvbuf(file, nullptr, _IONBF, 0);  // a refusal only costs a copy
  long end = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  if (end < 0) {
    (void)fclose(file);  // read only: nothing to lose
    return 1;
  }
  double megabytes = double(end) / 1e6;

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
  (void)fclose(file);  // read only: nothing to lose
  printf("%.0f %.0f %.0f\n", megabytes / crcOfFile, megabytes / readOnly, megabytes / buffer);
  return 0;
}
