// A hash index of OLD for the patch builder: every OLD offset that a code-2
// jump can reach, keyed by the 8 bytes that start there, newest offset first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes that must match for an offset to be found.
constexpr size_t ENCODER_INDEX_KEY = 8;

struct EncoderIndex {
  const uint8_t* old = nullptr;
  size_t oldSize = 0;
  int hashBits = 0;
  std::vector<uint32_t> head;  // hash -> 1 + newest offset with that hash, 0 = none
  std::unique_ptr<uint32_t[]> prev;  // offset -> 1 + next older offset with the same hash, 0 = none
};

// Indexes the offsets 0..min(oldSize - KEY, jumpLimit).
void EncoderIndexBuild(const uint8_t* old, size_t oldSize, uint32_t jumpLimit, EncoderIndex* index);

// Walks the offsets whose first KEY bytes equal key[0..KEY), at most maxVisits
// of them, newest first; calls visit(offset) for each and stops early when it
// returns false.
template <typename Visit>
void EncoderIndexFind(const EncoderIndex& index, const uint8_t* key, int maxVisits, Visit visit);

uint64_t EncoderLoad64(const uint8_t* p);
uint32_t EncoderHash(const uint8_t* key, int bits);

template <typename Visit>
void EncoderIndexFind(const EncoderIndex& index, const uint8_t* key, int maxVisits, Visit visit) {
  if (!index.prev) return;
  const uint64_t want = EncoderLoad64(key);
  uint32_t link = index.head[EncoderHash(key, index.hashBits)];
  // Hash collisions cost a visit too, so a crowded bucket cannot stall the walk.
  for (int visits = 0; link != 0 && visits < maxVisits; ++visits) {
    uint32_t offset = link - 1;
    if (EncoderLoad64(index.old + offset) == want && !visit(offset)) return;
    link = index.prev[offset];
  }
}
