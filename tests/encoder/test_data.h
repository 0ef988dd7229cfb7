// Inputs for the patch builder's tests: reproducible random bytes, edited
// copies, machine-code-like buffers, and files in a scratch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// splitmix64: the same sequence on every platform.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next();
  size_t Below(size_t bound) { return bound ? size_t(Next() % bound) : 0; }
};

Bytes RandomBytes(size_t size, uint64_t seed);

// A copy of base with `edits` random changes: replaced, inserted and deleted
// runs, and runs copied from elsewhere in base.
Bytes Edit(const Bytes& base, size_t edits, uint64_t seed);

// Code-like bytes: records of a few opcode bytes and a 4-byte little-endian
// address. With shift != 0 every address is moved by it, as when a linker
// places the same code a few bytes further on.
Bytes CodeLike(size_t records, int32_t shift, uint64_t seed);

// A folder of its own under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);
