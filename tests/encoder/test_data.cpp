/*
 * Builds reproducible test inputs: every buffer comes from an Rng seeded by the caller, so the
 * same seed always yields the same bytes and a failure can be replayed. Edit and CodeLike each
 * draw all their choices from one Rng in a fixed order. The file helpers give tests a scratch
 * folder and whole-file reads and writes.
 */
#include "tests/encoder/test_data.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

uint64_t Rng::Next() {
  // The state advances by a fixed increment on each call, so the output depends only on the seed
  // and the number of calls.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Bytes RandomBytes(size_t size, uint64_t seed) {
  Rng rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = uint8_t(rng.Next());
  return out;
}

Bytes Edit(const Bytes& base, size_t edits, uint64_t seed) {
  Rng rng(seed);
  Bytes out = base;
  for (size_t e = 0; e < edits; ++e) {
    // at may equal the size, which lets an insert append; a replace or delete there changes
    // nothing.
    size_t at = rng.Below(out.size() + 1);
    size_t run = 1 + rng.Below(24);
    switch (rng.Below(4)) {
      case 0:  // replace
        for (size_t i = at; i < out.size() && i < at + run; ++i) out[i] = uint8_t(rng.Next());
        break;
      case 1: {  // insert
        Bytes fresh = RandomBytes(run, rng.Next());
        out.insert(out.begin() + long(at), fresh.begin(), fresh.end());
        break;
      }
      case 2:  // delete
        out.erase(out.begin() + long(at), out.begin() + long(std::min(out.size(), at + run)));
        break;
      default: {  // copy a run from elsewhere
        // Copies come from base, not from the edited buffer, taking 4 to 96 bytes clipped at
        // base's end.
        if (base.empty()) break;
        size_t from = rng.Below(base.size());
        size_t take = std::min(run * 4, base.size() - from);
        out.insert(out.begin() + long(at), base.begin() + long(from), base.begin() + long(from + take));
        break;
      }
    }
  }
  return out;
}

Bytes CodeLike(size_t records, int32_t shift, uint64_t seed) {
  Rng rng(seed);
  Bytes out;
  static const uint8_t kOpcodes[][3] = {
      {0x48, 0x8B, 0x05}, {0xE8, 0, 0}, {0x48, 0x8D, 0x0D}, {0xFF, 0x15, 0}};
  for (size_t r = 0; r < records; ++r) {
    const uint8_t* op = kOpcodes[rng.Below(4)];
    out.insert(out.end(), op, op + 3);
    // The shift is added after the random draw, so two calls with the same seed differ only in
    // their address bytes.
    uint32_t address = uint32_t(0x401000 + rng.Below(0x40000) * 4) + uint32_t(shift);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(address >> (8 * i)));
    size_t filler = rng.Below(6);  // register moves and the like, unchanged by the shift
    // Filler depends only on r and i, so a shift never changes it.
    for (size_t i = 0; i < filler; ++i) out.push_back(uint8_t(0x89 + (r + i) % 3));
  }
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "encoder-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path stays empty and the destructor removes
  // nothing.
  path = mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as no bytes.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
