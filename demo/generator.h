// The demo package generator: an old and a new revision of every product file
// and script, made deterministically from a fixed seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast, and the same sequence on every host and compiler
// (the standard distributions are not, so none is used).
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound); bound 0 gives 0.
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
  // Uniform in [low, high].
  uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
};

uint64_t HashText(const std::string& text);

// One pair of revisions of a file.
struct Revisions {
  Bytes oldContent;
  Bytes newContent;
};

// What a product file looks like, chosen from its extension.
enum class FileKind { Module, Help, Book, Filter, ModelData };
FileKind KindOfName(const std::string& name);

// Each maker returns an old revision of about `size` bytes and the new revision
// a rebuild gives; `seed` fixes both.
Revisions MakeModule(uint64_t seed, uint32_t size, const std::string& name);
Revisions MakeHelp(uint64_t seed, uint32_t size, const std::string& name);
Revisions MakeBook(uint64_t seed, uint32_t size, const std::string& name);
Revisions MakeFilter(uint64_t seed, uint32_t size, const std::string& name);
Revisions MakeModelData(uint64_t seed, uint32_t size, const std::string& name);

// REXX command file, CR LF line ends, beginning with a comment block.
// `products` are the product file names the script refers to.
Revisions MakeScript(uint64_t seed, int index, const std::string& name,
                     const std::vector<std::string>& products);

// Text helpers shared by the makers.
std::string Words(Rng& rng, int count);
std::string Sentence(Rng& rng);
std::string Identifier(Rng& rng);
void Put16(Bytes& out, uint32_t value);
void Put32(Bytes& out, uint32_t value);
void Patch32(Bytes& out, size_t at, uint32_t value);
void PutText(Bytes& out, const std::string& text);
void PadTo(Bytes& out, size_t alignment, uint8_t fill);
