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
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  FILE* file = fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  fseek(file, 0, SEEK_END);
  double megabytes = double(ftell(file)) / 1e6;
  fclose(file);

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
