/*
 * Gives the fuzz targets a scratch folder for each process, whole-file writing and reading, and
 * little-endian 16- and 32-bit field access. The folder is made on the first call to
 * FuzzScratchDir, which also registers the exit handler that deletes it.
 */
#include "fuzz/fuzz_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {
void RemoveScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FuzzScratchDir(), ignored);
}
}  // namespace

const std::string& FuzzScratchDir() {
  // Never destroyed: the exit handler that removes the folder still needs it.
  static const std::string& dir = *new std::string([] {
    // fuzz/run.sh names a folder it removes itself: libFuzzer does not
    // always leave through exit().
    const char* given = getenv("MENDRA_FUZZ_SCRATCH");
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // A non-empty MENDRA_FUZZ_SCRATCH wins; otherwise the pid in the name keeps concurrent
    // processes apart.
    std::string path = given != nullptr && given[0] != '\0'
                           ? std::string(given)
                           : std::string(base) + "/mendra-fuzz-" + std::to_string(getpid());
    // The mkdir result is ignored; if the folder is unusable, the later fopen in FuzzWriteFile
    // fails and aborts.
    mkdir(path.c_str(), 0700);
    (void)atexit(RemoveScratchDir);  // without it, fuzz/run.sh removes the folder
    return path;
  }());
  return dir;
}

void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  // Skipping fwrite for zero bytes lets a null data pointer with size 0 through.
  FUZZ_CHECK(size == 0 || fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(fclose(file) == 0);
}

std::string FuzzReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream bad, so the iterators meet at once and the
  // result is empty.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t FuzzLoad32(const uint8_t* at) {
  // Example: bytes 01 02 03 04 load as 0x04030201.
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void FuzzStore32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

uint16_t FuzzLoad16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

void FuzzStore16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
