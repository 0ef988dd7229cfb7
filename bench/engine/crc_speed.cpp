// Times CrcOfFile over a file that is already cached and prints MB/s.
//   zpf_bench_crc FILE [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zpf/zpf.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("Usage: zpf_bench_crc FILE [ROUNDS]\n", stderr);
    return 2;
  }
  int rounds = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 10)) : 5;
  if (rounds < 1) rounds = 1;
  FILE* file = fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  long end = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  (void)fclose(file);  // read only: nothing to lose
  if (end < 0) return 1;
  double megabytes = double(end) / 1e6;

  uint32_t first = CrcOfFile(argv[1]);  // brings the file into the cache
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (CrcOfFile(argv[1]) != first) return 1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  printf("%.0f\n", megabytes / best);
  return 0;
}
