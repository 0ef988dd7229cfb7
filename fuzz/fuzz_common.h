// Helpers shared by the fuzz targets. Each target defines a plain entry
// function; built as a fuzzer (MENDRA_FUZZ_MAIN) it is also libFuzzer's
// entry point, and the regression test replays the kept inputs through the
// same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef MENDRA_FUZZ_MAIN
#define MENDRA_FUZZ_ENTRY(function) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return function(data, size); }
#else
#define MENDRA_FUZZ_ENTRY(function)
#endif

// A property of the code under test that must hold for every input.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

// A folder of this process in memory-backed storage (/dev/shm when present),
// made on first use and kept for the life of the process.
const std::string& FuzzScratchDir();

// Writes the bytes to the file, replacing it. Aborts when that fails: a
// fuzz run without its input file would prove nothing.
void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size);

// The whole content of a file; empty when it cannot be read.
std::string FuzzReadFile(const std::string& path);

// Little-endian field access into a byte buffer.
uint32_t FuzzLoad32(const uint8_t* at);
void FuzzStore32(uint8_t* at, uint32_t value);
uint16_t FuzzLoad16(const uint8_t* at);
void FuzzStore16(uint8_t* at, uint16_t value);

// The entry functions of the targets, for the regression test.
int FuzzReadHead(const uint8_t* data, size_t size);
int FuzzPatch(const uint8_t* data, size_t size);
int FuzzPathMap(const uint8_t* data, size_t size);
int FuzzRoundTrip(const uint8_t* data, size_t size);
int FuzzBundle(const uint8_t* data, size_t size);
