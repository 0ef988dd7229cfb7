// Chooses the operation of every block of NEW by dynamic programming over a
// bounded set (a beam) of OLD positions, with the exact bit costs of the
// format: code 0 = 2 bits, code 1 = 2 + len + 8 per substituted byte,
// code 2 = 26 bits, code 3 = 2 + 8 * len.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zpf/encoder_drift.h"
#include "zpf/encoder_index.h"

// How hard the planner looks.
struct EncoderSearch {
  int beam = 8;              // OLD-position states kept after each block
  int jumpCandidates = 4;    // jump targets offered to the beam per block
  int chainVisits = 16;      // index entries (in byte order: matches) looked at per block
  int copyVisits = 16;       // the same where the cheapest state copies the block exactly
  size_t lookahead = 32;     // bytes of NEW ahead that rank the states (at least 4 blocks)
  uint64_t slack = 64;       // bits behind the cheapest state beyond which a state is dropped
  size_t window = 64;        // OLD bytes either side of the best position searched for a new match
  uint64_t flowMargin = 32;  // bits over pure copies ahead that still count as matching
  size_t enoughMatches = 0;  // exact index matches that end a chain walk; 0 = walk on
};

EncoderSearch EncoderSearchForEffort(int beam);

struct EncoderPlan {
  std::vector<uint8_t> ops;     // one code per block of [begin, end)
  std::vector<uint32_t> jumps;  // target of each code-2 block, in block order
  uint64_t bits = 0;            // control bits + 8 per data byte
  size_t start = 0;             // OLD position before the first block
};

typedef void (*EncoderPlanProgress)(void* context, uint64_t bytesDone);

// Plans NEW[begin, end) in blocks of blockSize, starting at OLD position 0
// or at `start`. With plan == nullptr only the cost is computed (no trace is
// kept), which is what the block-size search uses. Returns the cost in bits.
uint64_t EncoderPlanBlocks(const EncoderIndex& index, const uint8_t* newData, size_t newSize, size_t begin,
                           size_t end, int blockSize, const EncoderSearch& search, EncoderPlan* plan,
                           EncoderPlanProgress progress = nullptr, void* progressContext = nullptr,
                           size_t start = 0);

// Plans all of NEW in blocks of blockSize from OLD position 0, as
// EncoderPlanBlocks does, in pieces planned on up to `threads` threads and
// joined where their paths meet. The pieces depend on NEW's size and the
// block size alone, so the plan is the same for any number of threads. With
// a drift map each piece may also start where the map puts it in OLD: past
// the reach of a jump it could not find its way there.
// Returns the plan's cost in bits as the pieces counted it.
uint64_t EncoderPlanInChunks(const EncoderIndex& index, const uint8_t* newData, size_t newSize, int blockSize,
                             const EncoderSearch& search, int threads, EncoderPlan* plan,
                             EncoderPlanProgress progress = nullptr, void* progressContext = nullptr,
                             const EncoderDriftMap* drift = nullptr);

// Number of byte positions where a and b differ.
size_t EncoderMismatches(const uint8_t* a, const uint8_t* b, size_t length);
// Bit i set where a[i] != b[i]; length at most 64.
uint64_t EncoderMismatchMask(const uint8_t* a, const uint8_t* b, size_t length);
// What copying `span` bytes (at most 64) in blocks of blockSize (1 to 8)
// costs in bits, each block taken as a copy, a copy with substitutes or a
// literal, whichever is cheapest, where bit i of differ marks byte i as
// changed (none at or past span). Portable: counted without the processor's
// bit-count instruction, as on a processor that has none.
uint64_t EncoderSmallBlockBits(uint64_t differ, size_t span, size_t blockSize, bool portable = false);
// The same for `blocks` blocks of blockSize counted from the bytes at a and
// b, as the planner ranks its states: blocks of 1 to 8 bytes in at most 32
// (a and b each have 32 bytes to read), or of 9 to 64 bytes in at most 64.
uint64_t EncoderLookAheadBits(const uint8_t* a, const uint8_t* b, size_t blocks, size_t blockSize,
                              bool portable = false);

// The control bits and data bytes of a plan of NEW[begin, ...) in blocks of
// blockSize, appended to *control and *data as a patch holds them; the
// control bits start on a byte of their own. With endPatch, the surplus
// block that ends every patch follows.
void EncoderEmitRange(const uint8_t* old, const uint8_t* nw, size_t newSize, size_t begin, size_t blockSize,
                      const EncoderPlan& plan, std::vector<uint8_t>* control, std::vector<uint8_t>* data,
                      bool endPatch = false);
