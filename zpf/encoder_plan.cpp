#include "zpf/encoder_plan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zpf/encoder.h"
#include "zpf/encoder_parallel.h"
#include "zpf/format.h"

namespace {

constexpr uint64_t kCodeBits = 2;
constexpr uint64_t kJumpBits = 2 + 24;
constexpr int kOpCopy = 0, kOpSubstitute = 1, kOpJump = 2, kOpLiteral = 3;

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// High bit of each byte set where that byte of d is not zero.
uint64_t NonZeroBytes(uint64_t d) { return (((d & kLow7) + kLow7) | d) & ~kLow7; }

// Bits set in x, without a call into the compiler's library where the
// processor's instruction is not assumed.
inline uint64_t BitsSet(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (x * 0x0101010101010101ull) >> 56;
}

// The length (4 to 8) bytes at p as a number, in two loads that may overlap:
// the bytes they share are the same in both.
uint64_t LoadShort(const uint8_t* p, size_t length) {
  uint32_t low, high;
  memcpy(&low, p, 4);
  memcpy(&high, p + length - 4, 4);
  return uint64_t(low) | uint64_t(high) << (8 * (length - 4));
}

// Number of byte positions where a and b differ.
inline size_t CountMismatches(const uint8_t* a, const uint8_t* b, size_t length) {
  if (length >= 4 && length <= 8)  // the blocks most plans use
    return size_t(
        ((NonZeroBytes(LoadShort(a, length) ^ LoadShort(b, length)) >> 7) * 0x0101010101010101ull) >> 56);
  size_t count = 0, i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    count += size_t(((NonZeroBytes(x ^ y) >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < length; ++i) count += a[i] != b[i];
  return count;
}

// Bit i set where a[i] != b[i]; length at most 64.
inline uint64_t MismatchMask(const uint8_t* a, const uint8_t* b, size_t length) {
  uint64_t mask = 0;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    mask |= uint64_t(~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu) << i;
  }
#endif
  for (; i + 8 <= length; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    // Gathers the high bit of each byte into the low 8 bits.
    mask |= ((NonZeroBytes(x ^ y) >> 7) * 0x0102040810204080ull >> 56) << i;
  }
  for (; i < length; ++i) mask |= uint64_t(a[i] != b[i]) << i;
  return mask;
}

// Large blocks are ranked on at least this many blocks ahead: a candidate that
// goes on matching must show it beyond the next block or two.
constexpr size_t kLeastLookBlocks = 4;

struct Node {
  uint64_t cost;   // bits spent so far
  uint32_t pos;    // OLD position after the block
  uint8_t parent;  // slot of the previous block's state
  uint8_t op;
  // Literals since an exact copy past the reach of a jump: the position is
  // where that copy stopped.
  bool stoppedCopy = false;
  // For a jump: 1 + its place among the block's jump candidates, whose
  // estimate ranks it; 0 otherwise.
  uint8_t candidate = 0;
};

// Finds the states that share an OLD position, in time linear in their number.
class PositionTable {
 public:
  // Keeps, of the count nodes with one position, the cheapest (the first of
  // equals), in the order they come. Returns how many are kept; *cheapest is
  // the first kept node of the least cost.
  size_t KeepCheapest(Node* nodes, size_t count, size_t* cheapest) {
    if (++now_ == 0) {  // the stamps went round: none may look current
      std::fill(std::begin(stamp_), std::end(stamp_), 0);
      now_ = 1;
    }
    size_t kept = 0, least = 0;
    uint64_t leastCost = UINT64_MAX;
    for (size_t i = 0; i < count; ++i) {
      const Node node = nodes[i];
      size_t h = (node.pos * 0x9E3779B9u) >> (32 - kBits);
      while (stamp_[h] == now_ && nodes[slot_[h]].pos != node.pos) h = (h + 1) & (kSize - 1);
      if (stamp_[h] != now_) {
        stamp_[h] = now_;
        slot_[h] = uint16_t(kept);
        if (kept != i) nodes[kept] = node;
        if (node.cost < leastCost) {
          least = kept;
          leastCost = node.cost;
        }
        ++kept;
      } else if (node.cost < nodes[slot_[h]].cost) {
        // A node only ever gets cheaper: it is the cheapest when it now costs
        // less than the cheapest, or as much and comes first.
        const size_t slot = slot_[h];
        nodes[slot] = node;
        if (node.cost < leastCost || (node.cost == leastCost && slot < least)) {
          least = slot;
          leastCost = node.cost;
        }
      }
    }
    *cheapest = least;
    return kept;
  }

 private:
  static constexpr int kBits = 9;  // room for 2 * 64 + 16 nodes, at most half full
  static constexpr size_t kSize = size_t(1) << kBits;
  uint32_t now_ = 0;
  uint32_t stamp_[kSize] = {};
  uint16_t slot_[kSize] = {};
};

// A state's rank and its slot (below 256) in one number; ranks stay far
// below 2^56 bits.
uint64_t RankedSlot(uint64_t rank, size_t slot) { return rank << 8 | slot; }

// Of the n ranked states (rank << 8 | slot), the k < n of the least rank,
// ties to the lower slot: their slots, in slot order, into chosen. The
// k-th least rank is found a bit at a time by counting the ranks below a
// trial value, in loops without a branch that depends on the ranks: a
// selection by comparisons mispredicts nearly every other one.
void SelectLeastRanked(const uint64_t* ranked, size_t n, size_t k, int32_t* rel, uint8_t* chosen) {
  uint64_t least = UINT64_MAX, most = 0;
  for (size_t i = 0; i < n; ++i) {
    least = std::min(least, ranked[i] >> 8);
    most = std::max(most, ranked[i] >> 8);
  }
  // Ranks lie within the slack and a look-ahead of each other; wider ones
  // (not seen) are ordered in full instead.
  if (most - least >= (uint64_t(1) << 30)) {
    std::vector<uint64_t> order(ranked, ranked + n);
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < k; ++i) chosen[i] = uint8_t(order[i]);
    std::sort(chosen, chosen + k);
    return;
  }
  // Counted in 32 bits, which the processor compares several at a time.
  for (size_t i = 0; i < n; ++i) rel[i] = int32_t((ranked[i] >> 8) - least);
  int32_t kth = 0;  // the largest value with fewer than k ranks below it
  for (int bit = most > least ? 63 - __builtin_clzll(most - least) : -1; bit >= 0; --bit) {
    const int32_t trial = kth | int32_t(1) << bit;
    uint32_t below = 0;
    for (size_t i = 0; i < n; ++i) below += uint32_t(rel[i] < trial);
    if (below < k) kth = trial;
  }
  uint32_t ties = uint32_t(k);
  for (size_t i = 0; i < n; ++i) ties -= uint32_t(rel[i] < kth);
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t tie = uint32_t(rel[i] == kth) & uint32_t(ties != 0);
    ties -= tie;
    chosen[out] = uint8_t(i);
    out += uint32_t(rel[i] < kth) | tie;
  }
}

// A jump target with the estimate that ranks it, in one number that orders
// as the pair (estimate, offset) does: an estimate covers a few blocks and
// stays far below 2^32 bits.
uint64_t JumpCandidate(uint64_t estimate, size_t offset) { return estimate << 32 | offset; }
uint32_t JumpOffset(uint64_t candidate) { return uint32_t(candidate); }
uint64_t JumpEstimate(uint64_t candidate) { return candidate >> 32; }

uint64_t LiteralBits(size_t length) { return kCodeBits + 8 * uint64_t(length); }

// Cheapest way to take length bytes from OLD at its current position: a plain
// copy, a copy with substitutes, or nothing (0) when a literal is cheaper.
uint64_t ContinueBits(size_t length, size_t mismatches) {
  if (mismatches == 0) return kCodeBits;
  uint64_t substitute = kCodeBits + length + 8 * uint64_t(mismatches);
  return substitute < LiteralBits(length) ? substitute : 0;
}

// For blocks of 1 to 8 bits in a 64-bit word, those that fit whole: the top
// bit of each block, and its other bits.
struct BitFields {
  uint64_t top = 0, low = 0;
};
constexpr auto kBitFields = [] {
  std::array<BitFields, 9> fields{};
  for (size_t width = 1; width <= 8; ++width)
    for (size_t at = 0; at + width <= 64; at += width) {
      fields[width].top |= uint64_t(1) << (at + width - 1);
      fields[width].low |= ((uint64_t(1) << (width - 1)) - 1) << at;
    }
  return fields;
}();

// The top bit of each block of `width` bits in x set when any bit of the
// block is: its low bits plus all ones carry into its top bit, never beyond.
inline uint64_t AnyInField(uint64_t x, size_t width) {
  const BitFields& f = kBitFields[width];
  return (((x & f.low) + f.low) | x) & f.top;
}

// A block of length n <= 8 with m > 0 changed bytes costs 2 + n + 8m bits as
// a substitute, unless all n changed make it a literal of 2 + 8n: the sum
// over the blocks needs only the number of changed bytes and of blocks with
// some but not all bytes changed. The span holds `whole` blocks and `rest`
// bytes more. kProcessorCount: counted with the processor's instruction.
template <bool kProcessorCount>
[[gnu::always_inline]] inline uint64_t SmallBlockBitsWith(uint64_t differ, size_t whole, size_t rest,
                                                          size_t blockSize) {
  const auto count = [](uint64_t x) {
    if constexpr (kProcessorCount) return uint64_t(__builtin_popcountll(x));
    return BitsSet(x);
  };
  const size_t wholeBits = whole * blockSize;
  const uint64_t region = wholeBits == 64 ? ~uint64_t(0) : (uint64_t(1) << wholeBits) - 1;
  const uint64_t mixed = AnyInField(differ & region, blockSize) & AnyInField(~differ & region, blockSize);
  uint64_t bits = kCodeBits * whole + 8 * count(differ) + blockSize * count(mixed);
  if (rest) {
    const uint64_t last = (differ >> wholeBits) & ((uint64_t(1) << rest) - 1);
    bits += kCodeBits + (last == 0 || last == (uint64_t(1) << rest) - 1 ? 0 : rest);
  }
  return bits;
}

uint64_t SmallBlockBitsPortable(uint64_t differ, size_t whole, size_t rest, size_t blockSize) {
  return SmallBlockBitsWith<false>(differ, whole, rest, blockSize);
}

// The look-ahead that ranks states, for blocks of at most 8 bytes when it
// spans whole blocks in at most 32 bytes (as it does but near the end of
// NEW): its blocks' bit fields, worked out once per plan.
struct ShortLook {
  size_t span = 0;  // 0: the look-ahead is not of this kind
  uint64_t blockSize = 0, codeBits = 0;
  uint64_t low = 0, top = 0, region = 0;  // as BitFields, within the span's bits
};

ShortLook ShortLookFor(size_t blockSize, size_t blocks) {
  ShortLook look;
  if (blockSize > 8 || blocks * blockSize > 32) return look;
  look.span = blocks * blockSize;
  look.blockSize = blockSize;
  look.codeBits = kCodeBits * blocks;
  look.region = (uint64_t(1) << look.span) - 1;
  look.low = kBitFields[blockSize].low & look.region;
  look.top = kBitFields[blockSize].top & look.region;
  return look;
}

// SmallBlockBits of the look-ahead at a and b, which both have 32 bytes to read.
template <bool kProcessorCount>
[[gnu::always_inline]] inline uint64_t ShortLookBitsWith(const uint8_t* a, const uint8_t* b,
                                                         const ShortLook& look) {
  const auto count = [](uint64_t x) {
    if constexpr (kProcessorCount) return uint64_t(__builtin_popcountll(x));
    return BitsSet(x);
  };
#if defined(__SSE2__)
  auto same16 = [&](size_t i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))));
  };
  const uint64_t same = same16(0) | same16(16) << 16;
#else
  const uint64_t same = ~MismatchMask(a, b, 32);
#endif
  const uint64_t differ = ~same & look.region, agree = same & look.region;
  const uint64_t mixed =
      (((differ & look.low) + look.low) | differ) & (((agree & look.low) + look.low) | agree);
  return look.codeBits + 8 * count(differ) + look.blockSize * count(mixed & look.top);
}

uint64_t ShortLookBitsPortable(const uint8_t* a, const uint8_t* b, const ShortLook& look) {
  return ShortLookBitsWith<false>(a, b, look);
}

// The cost of `blocks` blocks of blockSize (9 to 64) bytes in at most 64,
// bit i of differ set where byte i changed: each block a copy, a copy with
// substitutes or a literal, whichever is cheapest.
template <bool kProcessorCount>
[[gnu::always_inline]] inline uint64_t WideLookBitsWith(uint64_t differ, size_t blocks, size_t blockSize) {
  const uint64_t field = blockSize == 64 ? ~uint64_t(0) : (uint64_t(1) << blockSize) - 1;
  uint64_t bits = kCodeBits * blocks;
  for (size_t i = 0; i < blocks; ++i) {
    const uint64_t changed = (differ >> (i * blockSize)) & field;
    uint64_t m;
    if constexpr (kProcessorCount)
      m = uint64_t(__builtin_popcountll(changed));
    else
      m = BitsSet(changed);
    if (m) bits += std::min<uint64_t>(blockSize + 8 * m, 8 * blockSize);
  }
  return bits;
}

uint64_t WideLookBitsPortable(uint64_t differ, size_t blocks, size_t blockSize) {
  return WideLookBitsWith<false>(differ, blocks, blockSize);
}

// The planner counts bits millions of times: where the processor has an
// instruction for it (most do, but not every one the package runs on), the
// cost is counted with it.
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("popcnt")]] uint64_t SmallBlockBitsCounted(uint64_t differ, size_t whole, size_t rest,
                                                         size_t blockSize) {
  return SmallBlockBitsWith<true>(differ, whole, rest, blockSize);
}
[[gnu::target("popcnt")]] uint64_t ShortLookBitsCounted(const uint8_t* a, const uint8_t* b,
                                                        const ShortLook& look) {
  return ShortLookBitsWith<true>(a, b, look);
}
[[gnu::target("popcnt")]] uint64_t WideLookBitsCounted(uint64_t differ, size_t blocks, size_t blockSize) {
  return WideLookBitsWith<true>(differ, blocks, blockSize);
}
bool ProcessorCountsBits() { return __builtin_cpu_supports("popcnt"); }
#else
uint64_t ShortLookBitsCounted(const uint8_t* a, const uint8_t* b, const ShortLook& look) {
  return ShortLookBitsWith<true>(a, b, look);
}
uint64_t SmallBlockBitsCounted(uint64_t differ, size_t whole, size_t rest, size_t blockSize) {
  return SmallBlockBitsWith<true>(differ, whole, rest, blockSize);
}
uint64_t WideLookBitsCounted(uint64_t differ, size_t blocks, size_t blockSize) {
  return WideLookBitsWith<true>(differ, blocks, blockSize);
}
bool ProcessorCountsBits() { return true; }
#endif

// Calls offer(offset), in increasing order, for each offset in
// [low, high - length] where OLD starts as the block does: in its first 4
// bytes for blocks of 4 or more, else in its first byte. high is at most
// OLD's size.
template <typename Offer>
inline void ScanWindow(const uint8_t* old, size_t low, size_t high, const uint8_t* block, size_t length,
                       Offer offer) {
  size_t offset = low;
#if defined(__SSE2__)
  // 16 offsets at a time, where every byte compared lies below high.
  const __m128i first = _mm_set1_epi8(char(block[0]));
  auto at = [&](size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + offset + i)); };
  if (length >= 4) {
    const __m128i second = _mm_set1_epi8(char(block[1])), third = _mm_set1_epi8(char(block[2]));
    const __m128i fourth = _mm_set1_epi8(char(block[3]));
    for (; offset + 15 + length <= high; offset += 16) {
      const __m128i same =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), first), _mm_cmpeq_epi8(at(1), second)),
                        _mm_and_si128(_mm_cmpeq_epi8(at(2), third), _mm_cmpeq_epi8(at(3), fourth)));
      for (unsigned hits = unsigned(_mm_movemask_epi8(same)); hits != 0; hits &= hits - 1)
        offer(offset + size_t(__builtin_ctz(hits)));
    }
  } else {
    for (; offset + 15 + length <= high; offset += 16)
      for (unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(at(0), first))); hits != 0;
           hits &= hits - 1)
        offer(offset + size_t(__builtin_ctz(hits)));
  }
#endif
  if (length >= 4) {
    uint32_t head;
    memcpy(&head, block, 4);
    for (; offset + length <= high; ++offset) {
      uint32_t here;
      memcpy(&here, old + offset, 4);
      if (here == head) offer(offset);
    }
  } else {
    for (; offset + length <= high; ++offset)
      if (old[offset] == block[0]) offer(offset);
  }
}

// The jump candidates of a block, best first.
constexpr size_t kMostJumps = 64;
struct JumpList {
  uint64_t items[kMostJumps];
  size_t size = 0;
};
size_t MostJumps(const EncoderSearch& search) {
  return std::min(size_t(std::max(search.jumpCandidates, 0)), kMostJumps);
}

struct Planner {
  const EncoderIndex& index;
  const uint8_t* old;
  size_t oldSize;
  const uint8_t* nw;
  size_t newSize;
  size_t end;
  size_t blockSize;
  EncoderSearch search;
  size_t lookBlocks;
  bool processorCounts = ProcessorCountsBits();
  // Whole look-aheads are counted from masks of the changed bytes: of 32
  // bytes read at NEW offsets below shortAtEnd and OLD positions below
  // shortPosEnd for blocks up to 8 bytes, of the look-ahead's bytes for
  // larger ones up to 64 in all.
  ShortLook look = ShortLookFor(blockSize, lookBlocks);
  size_t shortAtEnd =
      look.span && end >= look.span && newSize >= 32 ? std::min(end - look.span, newSize - 32) + 1 : 0;
  size_t shortPosEnd = oldSize >= 32 ? oldSize - 31 : 0;
  size_t wideSpan = blockSize > 8 && lookBlocks* blockSize <= 64 ? lookBlocks* blockSize : 0;

  // Bits the next lookBlocks blocks from NEW offset `at` cost when they go on
  // copying from OLD position pos (or fall back to literals).
  // The usual case is inline; the others cost a call.
  [[gnu::always_inline]] uint64_t Estimate(size_t pos, size_t at) const {
    if (at < shortAtEnd && pos < shortPosEnd) [[likely]]
      return processorCounts ? ShortLookBitsCounted(old + pos, nw + at, look)
                             : ShortLookBitsPortable(old + pos, nw + at, look);
    return EstimateOther(pos, at);
  }
  // The same, counted as kProcessorCount says, for callers that are
  // compiled for the processor's instruction themselves.
  template <bool kProcessorCount>
  [[gnu::always_inline]] uint64_t EstimateWith(size_t pos, size_t at) const {
    if (at < shortAtEnd && pos < shortPosEnd) [[likely]]
      return ShortLookBitsWith<kProcessorCount>(old + pos, nw + at, look);
    return EstimateOther(pos, at);
  }

  [[gnu::noinline]] uint64_t EstimateOther(size_t pos, size_t at) const {
    if (wideSpan && end - at >= wideSpan && pos + wideSpan <= oldSize) {
      const uint64_t differ = MismatchMask(old + pos, nw + at, wideSpan);
      return processorCounts ? WideLookBitsCounted(differ, lookBlocks, blockSize)
                             : WideLookBitsPortable(differ, lookBlocks, blockSize);
    }
    const size_t span = std::min(lookBlocks * blockSize, end - at);
    if (blockSize <= 8 && span <= 64 && pos + span <= oldSize) return EstimateSmallBlocks(pos, at, span);
    uint64_t bits = 0;
    for (size_t h = 0; h < lookBlocks && at < end; ++h) {
      size_t length = std::min(blockSize, end - at);
      uint64_t cost = 0;
      if (pos + length <= oldSize) cost = ContinueBits(length, CountMismatches(old + pos, nw + at, length));
      bits += cost ? cost : LiteralBits(length);
      pos += length;
      at += length;
    }
    return bits;
  }

  // The ranks of nodes[0, count), the states after the block that ends at
  // NEW offset `at`: cost plus the look-ahead from the state's position (a
  // jump's is the estimate its search ranked it by), each with its place in
  // the low 8 bits. One loop for all: the look-ahead's fields stay at hand.
  template <bool kProcessorCount>
  [[gnu::always_inline]] inline void RankWith(const Node* nodes, size_t count, size_t at,
                                              const uint64_t* jumps, uint64_t* ranked) const {
    const bool shortAt = at < shortAtEnd;
    const ShortLook fields = look;
    const uint8_t* const ahead = nw + at;
    for (size_t i = 0; i < count; ++i) {
      const Node& n = nodes[i];
      uint64_t estimate;
      if (n.candidate)
        estimate = JumpEstimate(jumps[n.candidate - 1]);
      else if (shortAt && n.pos < shortPosEnd) [[likely]]
        estimate = ShortLookBitsWith<kProcessorCount>(old + n.pos, ahead, fields);
      else
        estimate = EstimateOther(n.pos, at);
      ranked[i] = RankedSlot(n.cost + estimate, i);
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  [[gnu::target("popcnt")]]
#endif
  void
  RankCounted(const Node* nodes, size_t count, size_t at, const uint64_t* jumps, uint64_t* ranked) const {
    RankWith<true>(nodes, count, at, jumps, ranked);
  }
  void Rank(const Node* nodes, size_t count, size_t at, const uint64_t* jumps, uint64_t* ranked) const {
    if (processorCounts)
      RankCounted(nodes, count, at, jumps, ranked);
    else
      RankWith<false>(nodes, count, at, jumps, ranked);
  }

  // The same for blocks of at most 8 bytes, from one mask of the differing bytes.
  uint64_t EstimateSmallBlocks(size_t pos, size_t at, size_t span) const {
    const uint64_t differ = MismatchMask(old + pos, nw + at, span);
    // The span is lookBlocks whole blocks but near the end: no division then.
    const bool full = span == lookBlocks * blockSize;
    const size_t whole = full ? lookBlocks : span / blockSize, rest = full ? 0 : span % blockSize;
    return processorCounts ? SmallBlockBitsCounted(differ, whole, rest, blockSize)
                           : SmallBlockBitsPortable(differ, whole, rest, blockSize);
  }

  // A lookup costs a miss in the bucket table and some in the offsets: the
  // bucket of the block after next and the offsets of the next block are
  // fetched while this block is planned. A bucket larger than a few cache
  // lines is searched by halves: its middle and quarters are fetched, the
  // first places the search reads.
  void PrefetchLookups(size_t at) const {
    if (!index.offsets) return;
    const size_t key = index.keyLength;
    if (at + 2 * blockSize + key <= newSize)
      __builtin_prefetch(
          &index.bucketStart[EncoderHash(EncoderLoadKey(nw + at + 2 * blockSize, key), index.hashBits)]);
    if (at + blockSize + key <= newSize) {
      const uint32_t h = EncoderHash(EncoderLoadKey(nw + at + blockSize, key), index.hashBits);
      const uint32_t first = index.bucketStart[h], count = index.bucketStart[h + 1] - first;
      if (first >= index.offsets.size) return;
      __builtin_prefetch(&index.offsets[first]);
      if (count > 32) {
        __builtin_prefetch(&index.offsets[first + count / 4]);
        __builtin_prefetch(&index.offsets[first + count / 2]);
        __builtin_prefetch(&index.offsets[first + count / 2 + count / 4]);
      }
    }
  }

  // Keeps the `most` best candidates found so far, best first; the index
  // and the neighbourhood may offer the same offset twice. A short list is
  // searched from its end: a new candidate is rarely far ahead of the last.
  static void Keep(uint64_t candidate, size_t most, JumpList* found) {
    size_t size = found->size;
    if (size == most && candidate >= found->items[size - 1]) return;
    size_t place = size;
    while (place > 0 && found->items[place - 1] > candidate) --place;
    if (place > 0 && found->items[place - 1] == candidate) return;
    if (size == most) --size;
    for (size_t i = size; i > place; --i) found->items[i] = found->items[i - 1];
    found->items[place] = candidate;
    found->size = size + 1;
  }

  bool BlockMatches(size_t offset, size_t at, size_t length) const {
    if (offset + length > oldSize) return false;
    if (length >= 4 && length <= 8) return LoadShort(old + offset, length) == LoadShort(nw + at, length);
    return memcmp(old + offset, nw + at, length) == 0;
  }

  // Up to jumpCandidates OLD offsets where the block at NEW offset `at` matches
  // exactly and a jump can land, the ones that continue best first. They come
  // from the index and from the neighbourhood of OLD position `near`, where a
  // small insertion or deletion has usually moved the match.
  template <bool kProcessorCount>
  [[gnu::always_inline]] inline void FindJumpsWith(size_t at, size_t length, size_t near, int visits,
                                                   JumpList* found) const {
    found->size = 0;
    // No estimate is below exact copies of every block ahead: once the
    // candidates kept all beat that at an offset, it is not looked at.
    const size_t ahead = end - at - length;
    const uint64_t least = kCodeBits * std::min(lookBlocks, (ahead + blockSize - 1) / blockSize);
    const size_t most = MostJumps(search);
    if (most == 0) return;
    // The index offers only offsets whose first keyLength bytes match: a
    // block no longer than that needs no second look.
    const bool keyHoldsBlock = length <= index.keyLength;
    auto offer = [&](size_t offset, bool matches) __attribute__((always_inline)) {
      if (found->size == most && JumpCandidate(least, offset) >= found->items[most - 1]) return;
      if (offset <= ZPF_MAX_JUMP && (matches || BlockMatches(offset, at, length)))
        Keep(JumpCandidate(EstimateWith<kProcessorCount>(offset + length, at + length), offset), most, found);
    };
    auto visit = [&](uint32_t offset) __attribute__((always_inline)) {
      offer(offset, keyHoldsBlock);
      return search.enoughMatches == 0 || found->size < search.enoughMatches;
    };
    bool walkedAll = false;
    if (at + index.keyLength <= newSize) {
      if (index.byteOrder)
        walkedAll = EncoderIndexFindLongest(index, nw + at, newSize - at, near, visits, visit);
      else
        EncoderIndexFindNear(index, nw + at, near, visits, visit);
    }
    // The neighbourhood offers offsets where the whole block matches: a walk
    // that saw every offset starting with the block's key has offered them.
    if (walkedAll && length >= index.keyLength) return;
    const size_t low = near > search.window ? near - search.window : 0;
    const size_t high = std::min(near + search.window, std::min<size_t>(oldSize, ZPF_MAX_JUMP + 1));
    ScanWindow(
        old, low, high, nw + at,
        length, [&](size_t offset) __attribute__((always_inline)) { offer(offset, false); });
  }
#if defined(__x86_64__) || defined(__i386__)
  [[gnu::target("popcnt")]]
#endif
  void
  FindJumpsCounted(size_t at, size_t length, size_t near, int visits, JumpList* found) const {
    FindJumpsWith<true>(at, length, near, visits, found);
  }
  void FindJumps(size_t at, size_t length, size_t near, int visits, JumpList* found) const {
    if (processorCounts)
      FindJumpsCounted(at, length, near, visits, found);
    else
      FindJumpsWith<false>(at, length, near, visits, found);
  }
};

}  // namespace

size_t EncoderMismatches(const uint8_t* a, const uint8_t* b, size_t length) {
  return CountMismatches(a, b, length);
}

uint64_t EncoderLookAheadBits(const uint8_t* a, const uint8_t* b, size_t blocks, size_t blockSize,
                              bool portable) {
  const bool counted = !portable && ProcessorCountsBits();
  if (blockSize <= 8) {
    const ShortLook look = ShortLookFor(blockSize, blocks);
    return counted ? ShortLookBitsCounted(a, b, look) : ShortLookBitsPortable(a, b, look);
  }
  const uint64_t differ = MismatchMask(a, b, blocks * blockSize);
  return counted ? WideLookBitsCounted(differ, blocks, blockSize)
                 : WideLookBitsPortable(differ, blocks, blockSize);
}

uint64_t EncoderMismatchMask(const uint8_t* a, const uint8_t* b, size_t length) {
  return MismatchMask(a, b, length);
}

uint64_t EncoderSmallBlockBits(uint64_t differ, size_t span, size_t blockSize, bool portable) {
  const size_t whole = span / blockSize, rest = span % blockSize;
  return portable || !ProcessorCountsBits() ? SmallBlockBitsPortable(differ, whole, rest, blockSize)
                                            : SmallBlockBitsCounted(differ, whole, rest, blockSize);
}

EncoderSearch EncoderSearchForEffort(int beam) {
  EncoderSearch search;
  search.beam = beam;
  search.jumpCandidates = std::clamp(beam / 2, 2, 16);
  search.chainVisits = std::clamp(beam * 4, 8, 128);
  // Where the cheapest state copies a block exactly, a jump must beat that
  // copy over the blocks ahead: the longest matches, which the index offers
  // first, are nearly always the ones that can, and on much-changed code
  // the rest of the walk costs a tenth of the plan's time.
  search.copyVisits = std::max(8, search.chainVisits / 4);
  search.slack = uint64_t(std::clamp(beam * 32, 64, 256));
  return search;
}

uint64_t EncoderPlanBlocks(const EncoderIndex& index, const uint8_t* newData, size_t newSize, size_t begin,
                           size_t end, int blockSize, const EncoderSearch& search, EncoderPlan* plan,
                           EncoderPlanProgress progress, void* progressContext, size_t start) {
  const size_t bs = size_t(blockSize);
  Planner planner{index,   index.old, index.oldSize,
                  newData, newSize,   end,
                  bs,      search,    std::max<size_t>(kLeastLookBlocks, search.lookahead / bs)};
  const size_t blocks = end > begin ? (end - begin + bs - 1) / bs : 0;
  const size_t width = size_t(search.beam);

  // Per block and slot: parent << 2 | op. Only the slots a block fills are read.
  std::unique_ptr<uint8_t[]> trace(plan ? new uint8_t[blocks * width] : nullptr);
  std::vector<std::pair<uint32_t, uint32_t>> jumpParents;  // (block, OLD position jumped from)

  // The states of the last block (beam), the candidates for this one (next)
  // and the ones selected from them (spare), in three buffers that trade
  // places instead of being copied: a state takes one candidate per
  // operation, two of them per state and the jumps.
  const size_t room = 2 * std::max<size_t>(width, 2) + size_t(std::max(search.jumpCandidates, 0));
  std::unique_ptr<Node[]> buffers[3] = {std::make_unique<Node[]>(room), std::make_unique<Node[]>(room),
                                        std::make_unique<Node[]>(room)};
  Node* beam = buffers[0].get();
  Node* next = buffers[1].get();
  Node* spare = buffers[2].get();
  size_t beamSize = 1;
  beam[0] = {0, 0, 0, 0};
  if (start != 0) beam[beamSize++] = {0, uint32_t(start), 0, 0};
  PositionTable positions;
  JumpList jumps;
  std::unique_ptr<uint64_t[]> ranked = std::make_unique<uint64_t[]>(room);
  std::unique_ptr<int32_t[]> rel = std::make_unique<int32_t[]>(room);
  std::unique_ptr<uint8_t[]> chosen = std::make_unique<uint8_t[]>(room);

  for (size_t k = 0; k < blocks; ++k) {
    if (progress && (k & 0xFFFF) == 0xFFFF) progress(progressContext, k * bs);
    const size_t at = begin + k * bs;
    const size_t length = std::min(bs, end - at);
    planner.PrefetchLookups(at);
    size_t count = 0;
    // Each block puts its cheapest state first (below: next[0]).
    constexpr size_t best = 0;

    // The cheapest state copies this block exactly and the next ones within
    // flowMargin bits of exact copies: no jump is looked for then.
    bool bestFlows = false, bestCopies = false;
    const uint64_t literalBits = LiteralBits(length);
    const uint64_t literalLimit = beam[best].cost + literalBits;
    for (size_t i = 0; i < beamSize; ++i) {
      const Node& s = beam[i];
      if (s.pos + length <= planner.oldSize) {
        size_t m = CountMismatches(planner.old + s.pos, newData + at, length);
        // Substituting even where a literal is cheaper keeps the alignment:
        // a rewritten block inside a shifted region costs no jump after it.
        const uint64_t bits = m ? kCodeBits + length + 8 * uint64_t(m) : kCodeBits;
        next[count++] = {s.cost + bits, uint32_t(s.pos + length), uint8_t(i),
                         uint8_t(m ? kOpSubstitute : kOpCopy)};
        if (i == best && m == 0) {
          bestCopies = true;
          bestFlows =
              planner.Estimate(s.pos + length, at + length) <=
              kCodeBits * std::min(planner.lookBlocks, (end - at - length + bs - 1) / bs) + search.flowMargin;
        }
      }
      // A literal keeps a state's position for the block after an insertion;
      // from a state far behind the cheapest that is rarely worth its bits,
      // unless no jump reaches its position.
      if (s.cost <= literalLimit || s.pos > ZPF_MAX_JUMP + length)
        next[count++] = {s.cost + literalBits, s.pos, uint8_t(i), uint8_t(kOpLiteral),
                         s.pos > ZPF_MAX_JUMP && (s.op == kOpCopy || s.stoppedCopy)};
    }
    if (!bestFlows) {
      planner.FindJumps(at, length, beam[best].pos, bestCopies ? search.copyVisits : search.chainVisits,
                        &jumps);
      for (size_t j = 0; j < jumps.size; ++j)
        next[count++] = {beam[best].cost + kJumpBits,
                         uint32_t(JumpOffset(jumps.items[j]) + length),
                         uint8_t(best),
                         uint8_t(kOpJump),
                         false,
                         uint8_t(j + 1)};
    }

    size_t cheapest = 0;
    count = positions.KeepCheapest(next, count, &cheapest);
    // The cheapest state always stays, so the plan never costs more than literals.
    std::swap(next[0], next[cheapest]);
    // So does the cheapest state that goes on copying: where every block holds
    // a changed byte no jump can land, and a lost alignment would never return.
    size_t kept = 1;
    if (width > 1 && next[0].op != kOpCopy && next[0].op != kOpSubstitute) {
      size_t copying = 0;
      for (size_t i = 1; i < count; ++i)
        if ((next[i].op == kOpCopy || next[i].op == kOpSubstitute) &&
            (!copying || next[i].cost < next[copying].cost))
          copying = i;
      if (copying) std::swap(next[kept++], next[copying]);
    }
    // Past the reach of a jump no state that is dropped can come back: the
    // cheapest state there stays, and so do the cheapest copy that is exact
    // or resumes after literals, and the latest place where an exact copy
    // stopped. Through an insertion the literals from that place keep the
    // position that the copy after it goes on from (a substitute where a few
    // bytes agree by chance would move it), and the copy may start far
    // behind states that jumped back.
    if (planner.oldSize > ZPF_MAX_JUMP) {
      const auto better = [&](int kind, const Node& a, const Node& b) {
        return kind == 2 ? a.pos > b.pos || (a.pos == b.pos && a.cost < b.cost) : a.cost < b.cost;
      };
      for (int kind = 0; kind < 3 && kept < width; ++kind) {
        size_t chosen = SIZE_MAX;
        for (size_t i = 0; i < count; ++i) {
          const Node& n = next[i];
          const bool copies =
              n.op == kOpCopy || (n.op == kOpSubstitute && n.parent < beamSize && beam[n.parent].stoppedCopy);
          if (n.pos > ZPF_MAX_JUMP + length && (kind != 1 || copies) && (kind != 2 || n.stoppedCopy) &&
              (chosen == SIZE_MAX || better(kind, n, next[chosen])))
            chosen = i;
        }
        if (chosen != SIZE_MAX && chosen >= kept) std::swap(next[kept++], next[chosen]);
      }
    }
    // A state far behind the cheapest one rarely wins: the cheapest can jump
    // to most places for less than the gap.
    const uint64_t limit = next[0].cost + search.slack;
    size_t near = kept;
    while (near < count && next[near].cost <= limit) ++near;
    for (size_t i = near; i < count; ++i)
      if (next[i].cost <= limit) next[near++] = next[i];
    count = near;
    if (count > width) {
      // The states are selected by rank through a list of (rank, slot)
      // numbers, a third of the bytes of the states.
      const size_t others = count - kept;
      planner.Rank(next + kept, others, at + length, jumps.items, ranked.get());
      SelectLeastRanked(ranked.get(), others, width - kept, rel.get(), chosen.get());
      std::copy(next, next + kept, spare);
      for (size_t i = kept; i < width; ++i) spare[i] = next[kept + chosen[i - kept]];
      std::swap(next, spare);
      count = width;
    }
    if (plan) {
      bool jumped = false;
      uint8_t* row = &trace[k * width];
      for (size_t j = 0; j < count; ++j) {
        row[j] = uint8_t(next[j].parent << 2 | next[j].op);
        jumped |= next[j].op == kOpJump;
      }
      if (jumped) jumpParents.push_back({uint32_t(k), beam[best].pos});
    }
    std::swap(beam, next);
    beamSize = count;
  }

  size_t slot = 0;
  for (size_t i = 1; i < beamSize; ++i)
    if (beam[i].cost < beam[slot].cost) slot = i;
  const uint64_t bits = beam[slot].cost;
  if (!plan) return bits;

  plan->ops.assign(blocks, 0);
  plan->jumps.clear();
  plan->bits = bits;
  size_t pos = beam[slot].pos;
  size_t parentIndex = jumpParents.size();
  for (size_t k = blocks; k-- > 0;) {
    const size_t length = std::min(bs, end - (begin + k * bs));
    uint8_t t = trace[k * width + slot];
    uint8_t op = t & 3;
    plan->ops[k] = op;
    if (op == kOpJump) {
      plan->jumps.push_back(uint32_t(pos - length));
      while (parentIndex > 0 && jumpParents[parentIndex - 1].first > k) --parentIndex;
      pos = jumpParents[parentIndex - 1].second;  // recorded for every block that kept a jump
    } else if (op != kOpLiteral) {
      pos -= length;
    }
    slot = t >> 2;
  }
  std::reverse(plan->jumps.begin(), plan->jumps.end());
  plan->start = pos;
  return bits;
}

namespace {

// A piece of NEW planned on its own: its plan starts at block `first` from
// OLD position 0, runs a lead-in up to `begin` to find its alignment, and
// covers the blocks [begin, end) that the joined plan may take from it.
struct Chunk {
  size_t first, begin, end;
  EncoderPlan plan;
};

// Pieces of at least 64 KiB, and at most 64 of them; a NEW under 2 MiB is
// cut into 32 pieces of at least 16 KiB, so that every core gets several
// (the much-changed small files plan slowest). A lead-in takes at most a
// sixteenth of a piece, but 64 blocks at least: a longer one costs time and
// next to nothing in size.
constexpr size_t kLeastChunkBytes = size_t(64) << 10;
constexpr size_t kLeastSmallChunkBytes = size_t(16) << 10;
constexpr size_t kSmallChunks = 32;
constexpr size_t kMostChunks = 64;
constexpr size_t kLeadBytes = size_t(8) << 10;
constexpr size_t kLeastLeadBlocks = 64;

std::vector<Chunk> SplitIntoChunks(size_t newSize, size_t bs) {
  const size_t blocks = (newSize + bs - 1) / bs;
  const size_t leastBytes = std::clamp(newSize / kSmallChunks, kLeastSmallChunkBytes, kLeastChunkBytes);
  const size_t perChunk =
      std::max({(leastBytes + bs - 1) / bs, (blocks + kMostChunks - 1) / kMostChunks, 4 * kLeastLeadBlocks});
  const size_t lead =
      std::clamp(perChunk / 16, kLeastLeadBlocks, std::max(kLeastLeadBlocks, kLeadBytes / bs));
  std::vector<Chunk> chunks;
  for (size_t begin = 0; begin < blocks; begin += perChunk) {
    size_t end = blocks - begin < 2 * perChunk ? blocks : begin + perChunk;  // no short last piece
    chunks.push_back({begin > lead ? begin - lead : 0, begin, end, {}});
    if (end == blocks) break;
  }
  return chunks;
}

// Walks the path of a chunk's plan block by block, with the OLD position
// that path has before the current block.
struct PathCursor {
  const Chunk& chunk;
  size_t bs, newSize;
  size_t block, jump = 0, pos = chunk.plan.start;
  uint8_t Op() const { return chunk.plan.ops[block - chunk.first]; }
  uint32_t JumpTarget() const { return chunk.plan.jumps[jump]; }
  size_t Length() const { return std::min(bs, newSize - block * bs); }
  void Step() {
    switch (Op()) {
      case kOpCopy:
      case kOpSubstitute:
        pos += Length();
        break;
      case kOpJump:
        pos = chunk.plan.jumps[jump++] + Length();
        break;
      default:
        break;
    }
    ++block;
  }
};

// The plan as the chunks are joined, with the OLD position after its last
// block and after each block from `tailFirst` on.
struct JoinedPlan {
  const uint8_t* old;
  size_t oldSize;
  const uint8_t* nw;
  EncoderPlan* plan;
  std::vector<uint32_t> jumpBlocks;  // block of each entry of plan->jumps
  size_t pos = 0;
  size_t tailFirst = SIZE_MAX;
  std::vector<uint32_t> tail;

  void Emit(uint8_t op, size_t posAfter, uint32_t target = 0) {
    if (op == kOpJump) {
      plan->jumps.push_back(target);
      jumpBlocks.push_back(uint32_t(plan->ops.size()));
    }
    if (plan->ops.size() >= tailFirst) tail.push_back(uint32_t(posAfter));
    plan->ops.push_back(op);
    pos = posAfter;
  }
  // Takes the cursor's blocks up to `to`; the cursor's position is ours.
  void Follow(PathCursor* cursor, size_t to) {
    while (cursor->block < to) {
      const uint8_t op = cursor->Op();
      const uint32_t target = op == kOpJump ? cursor->JumpTarget() : 0;
      cursor->Step();
      Emit(op, cursor->pos, target);
    }
  }
  // Drops every block from `count` on.
  void Truncate(size_t count) {
    plan->ops.resize(count);
    while (!jumpBlocks.empty() && jumpBlocks.back() >= count) {
      jumpBlocks.pop_back();
      plan->jumps.pop_back();
    }
  }
  // Takes the cursor's blocks while its position differs from ours, each
  // turned into one that is right at our position: an exact copy that ours
  // cannot match becomes a jump to where it copied from, after which the two
  // paths are one; any other block goes on from our position, or becomes a
  // literal where that is cheaper. Beyond the reach of a jump the chunk
  // cannot have found the alignment: there ours goes on alone.
  void Mend(PathCursor* cursor, size_t to) {
    while (cursor->block < to && cursor->pos != pos) {
      const uint8_t op = cursor->Op();
      const size_t at = cursor->block * cursor->bs, length = cursor->Length();
      const size_t from = cursor->pos;
      if (op == kOpJump) {
        Follow(cursor, cursor->block + 1);
        continue;
      }
      cursor->Step();
      const size_t m = pos + length > oldSize ? length : CountMismatches(old + pos, nw + at, length);
      if (op == kOpCopy && from <= ZPF_MAX_JUMP && m != 0)
        Emit(kOpJump, from + length, uint32_t(from));
      else if (ContinueBits(length, m))
        Emit(m ? kOpSubstitute : kOpCopy, pos + length);
      else
        Emit(kOpLiteral, pos);
    }
  }
};

// What a plan costs: control bits and 8 per data byte.
uint64_t PlanBits(const EncoderPlan& plan, const uint8_t* old, const uint8_t* nw, size_t newSize, size_t bs) {
  uint64_t bits = 0;
  size_t pos = 0, jump = 0;
  for (size_t k = 0; k < plan.ops.size(); ++k) {
    const size_t at = k * bs, length = std::min(bs, newSize - at);
    switch (plan.ops[k]) {
      case kOpCopy:
        bits += kCodeBits;
        pos += length;
        break;
      case kOpSubstitute:
        bits += kCodeBits + length + 8 * uint64_t(CountMismatches(old + pos, nw + at, length));
        pos += length;
        break;
      case kOpJump:
        bits += kJumpBits;
        pos = plan.jumps[jump++] + length;
        break;
      default:
        bits += LiteralBits(length);
        break;
    }
  }
  return bits;
}

}  // namespace

uint64_t EncoderPlanInChunks(const EncoderIndex& index, const uint8_t* newData, size_t newSize, int blockSize,
                             const EncoderSearch& search, int threads, EncoderPlan* plan,
                             EncoderPlanProgress progress, void* progressContext,
                             const EncoderDriftMap* drift) {
  const size_t bs = size_t(blockSize);
  std::vector<Chunk> chunks = SplitIntoChunks(newSize, bs);
  if (chunks.size() <= 1)
    return EncoderPlanBlocks(index, newData, newSize, 0, newSize, blockSize, search, plan, progress,
                             progressContext);

  std::mutex progressLock;
  uint64_t bytesDone = 0;
  EncoderParallelFor(threads, chunks.size(), [&](size_t i) {
    Chunk& chunk = chunks[i];
    const size_t start =
        drift && chunk.first ? EncoderDriftPosition(*drift, chunk.first * bs, index.oldSize, 0) : 0;
    EncoderPlanBlocks(index, newData, newSize, chunk.first * bs, std::min(chunk.end * bs, newSize), blockSize,
                      search, &chunk.plan, nullptr, nullptr, start);
    if (progress) {
      std::lock_guard<std::mutex> hold(progressLock);
      bytesDone += (chunk.end - chunk.begin) * bs;
      progress(progressContext, std::min<uint64_t>(bytesDone, newSize));
    }
  });

  plan->ops.clear();
  plan->jumps.clear();
  plan->start = 0;
  plan->ops.reserve(chunks.back().end);
  JoinedPlan joined{index.old, index.oldSize, newData, plan, {}, 0, SIZE_MAX, {}};
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    PathCursor cursor{chunk, bs, newSize, chunk.first};
    // Where this chunk's path reaches the position the joined plan has after
    // the same block, the rest of the chunk's path follows on seamlessly.
    bool met = i == 0;
    while (!met && cursor.block < chunk.begin) {
      const size_t block = cursor.block;
      cursor.Step();
      if (cursor.pos == joined.tail[block - joined.tailFirst]) {
        joined.Truncate(block + 1);
        joined.pos = cursor.pos;
        met = true;
      }
    }
    joined.tail.clear();
    joined.tailFirst = i + 1 < chunks.size() ? chunks[i + 1].first : SIZE_MAX;
    if (!met) joined.Mend(&cursor, chunk.end);
    joined.Follow(&cursor, chunk.end);
  }
  plan->bits = PlanBits(*plan, index.old, newData, newSize, bs);
  return plan->bits;
}
