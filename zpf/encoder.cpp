// The patch builder's front: checks the options, indexes OLD, chooses the
// block size, plans the blocks and writes header, strings, bitmap and data.
#include "zpf/encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zpf/encoder_compressed.h"
#include "zpf/encoder_drift.h"
#include "zpf/encoder_index.h"
#include "zpf/encoder_parallel.h"
#include "zpf/encoder_plan.h"
#include "zpf/format.h"
#include "zpf/zpf.h"

const char ZPF_ENCODER_BANNER[] = "mendra zpf diff 1.5.2 - ZPF 1.50 patch builder";
static_assert(sizeof ZPF_ENCODER_BANNER <= sizeof(ZPF_HEADER::banner), "banner fits with its terminator");

namespace {

constexpr size_t kMaxName = 255;

// Control bits, least significant bit of each byte first. They gather in a
// word that goes out a byte at a time; Flush writes the last, partial byte.
struct BitWriter {
  std::vector<uint8_t>* out;
  uint64_t pending = 0;                          // bits not written yet, the first in bit 0
  unsigned held = 0;                             // how many
  void PutBits(uint64_t bits, unsigned count) {  // count <= 32; the first bit in bit 0
    pending |= (bits & ((uint64_t(1) << count) - 1)) << held;
    held += count;
    while (held >= 8) {
      out->push_back(uint8_t(pending));
      pending >>= 8;
      held -= 8;
    }
  }
  void Put(unsigned bit) { PutBits(bit & 1, 1); }
  void PutCode(int op) {  // high bit first
    PutBits((unsigned(op) >> 1 & 1) | (unsigned(op) & 1) << 1, 2);
  }
  void Put24(uint32_t value) { PutBits(value, 24); }  // least significant bit first
  void Flush() {
    if (held) out->push_back(uint8_t(pending));
    pending = 0;
    held = 0;
  }
};

}  // namespace

void EncoderEmitRange(const uint8_t* old, const uint8_t* nw, size_t newSize, size_t begin, size_t blockSize,
                      const EncoderPlan& plan, std::vector<uint8_t>* control, std::vector<uint8_t>* data,
                      bool endPatch) {
  BitWriter bits{control};
  size_t pos = plan.start, jump = 0;
  for (size_t k = 0; k < plan.ops.size(); ++k) {
    const size_t at = begin + k * blockSize;
    const size_t length = std::min(blockSize, newSize - at);
    const int op = plan.ops[k];
    bits.PutCode(op);
    switch (op) {
      case ZPF_OP_COPY:
        pos += length;
        break;
      case ZPF_OP_SUBSTITUTE:
        for (size_t j = 0; j < length; ++j) {
          bool keep = old[pos + j] == nw[at + j];
          bits.Put(keep);
          if (!keep) data->push_back(nw[at + j]);
        }
        pos += length;
        break;
      case ZPF_OP_JUMP:
        bits.Put24(plan.jumps[jump]);
        pos = plan.jumps[jump++] + length;
        break;
      default:
        data->insert(data->end(), nw + at, nw + at + length);
        break;
    }
  }
  if (endPatch) bits.PutCode(ZPF_OP_COPY);  // the surplus block of length 0 that ends every patch
  bits.Flush();
}

namespace {

// The bytes of the plan's literal and substituted blocks that OLD holds
// unchanged, by the drift map, where no jump reaches.
uint64_t OutOfReachBytes(const EncoderDriftMap& drift, const uint8_t* old, size_t oldSize, const uint8_t* nw,
                         size_t newSize, size_t blockSize, const EncoderPlan& plan) {
  uint64_t bytes = 0;
  for (size_t k = 0; k < plan.ops.size(); ++k) {
    if (plan.ops[k] != ZPF_OP_LITERAL && plan.ops[k] != ZPF_OP_SUBSTITUTE) continue;
    const size_t at = k * blockSize, length = std::min(blockSize, newSize - at);
    const size_t from = EncoderDriftPosition(drift, at, oldSize, 0);
    if (from > ZPF_MAX_JUMP && from + length <= oldSize && memcmp(old + from, nw + at, length) == 0)
      bytes += length;
  }
  return bytes;
}

// NEW is judged on evenly spread samples when it is large, whole otherwise:
// `samples` ranges of up to 64 KiB, together at most a `share`th of NEW
// (the coarse trials an eighth or a quarter, the fine ones half). A NEW judged
// whole is cut into pieces of at least 64 KiB that are planned side by side:
// smaller ones would cost more in starting threads than they save.
constexpr size_t kWhole = size_t(256) << 10;
bool JudgedWhole(size_t newSize) { return newSize <= kWhole; }

std::vector<std::pair<size_t, size_t>> SampleRanges(size_t newSize, size_t samples, size_t share) {
  constexpr size_t kMostPerSample = size_t(64) << 10, kLeastPiece = size_t(64) << 10;
  if (JudgedWhole(newSize)) {
    const size_t pieces = std::clamp<size_t>(newSize / kLeastPiece, 1, samples);
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t i = 0; i < pieces; ++i) ranges.push_back({newSize * i / pieces, newSize * (i + 1) / pieces});
    return ranges;
  }
  const size_t sampleSize = std::min(kMostPerSample, newSize / (share * samples));
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < samples; ++i) {
    size_t begin = (newSize - sampleSize) / (samples - 1) * i;
    ranges.push_back({begin, begin + sampleSize});
  }
  return ranges;
}

// Samples that fall on the few regions with little to copy (new code, a
// rebuilt table) cost far more than the rest, and at every size differently:
// one of them among eight samples would decide the size for the whole file.
// The size comparisons leave out the eighth of the samples that cost most at
// the first size tried.
struct SampleJudge {
  size_t samples, share;
  int threads;
  std::vector<bool> leftOut;
  uint64_t allBits = 0;                              // of every sample, at the size last judged
  std::vector<std::vector<uint64_t>> costsBySize{};  // per size, the cost of each sample once planned
  const EncoderDriftMap* drift = nullptr;            // where samples start in an OLD past a jump's reach

  // Plans the samples at each of the sizes not planned yet, all at once:
  // one batch of work keeps every thread busy where one size at a time
  // would wait for its slowest sample. Each size comes with its index.
  void Plan(const std::vector<std::pair<int, const EncoderIndex*>>& sizes, const uint8_t* nw, size_t newSize,
            const EncoderSearch& search) {
    costsBySize.resize(ZPF_MAX_BLOCK_SIZE + 1);
    std::vector<std::pair<int, const EncoderIndex*>> todo;
    for (const auto& entry : sizes)
      if (costsBySize[size_t(entry.first)].empty() &&
          std::find(todo.begin(), todo.end(), entry) == todo.end())
        todo.push_back(entry);
    if (todo.empty()) return;
    const std::vector<std::pair<size_t, size_t>> ranges = SampleRanges(newSize, samples, share);
    for (const auto& entry : todo) costsBySize[size_t(entry.first)].assign(ranges.size(), 0);
    EncoderParallelFor(threads, todo.size() * ranges.size(), [&](size_t item) {
      const auto [size, index] = todo[item / ranges.size()];
      auto [begin, end] = ranges[item % ranges.size()];
      begin -= begin % size_t(size);  // blocks start at multiples of the block size
      const size_t start = drift && begin ? EncoderDriftPosition(*drift, begin, index->oldSize, 0) : 0;
      costsBySize[size_t(size)][item % ranges.size()] =
          EncoderPlanBlocks(*index, nw, newSize, begin, end, size, search, nullptr, nullptr, nullptr, start);
    });
  }

  // The cost of the samples at blockSize, planned now unless Plan did.
  uint64_t Bits(const EncoderIndex& index, const uint8_t* nw, size_t newSize, int blockSize,
                const EncoderSearch& search) {
    Plan({{blockSize, &index}}, nw, newSize, search);
    const std::vector<uint64_t>& costs = costsBySize[size_t(blockSize)];
    allBits = 0;
    for (uint64_t c : costs) allBits += c;
    if (leftOut.empty()) {
      leftOut.assign(costs.size(), false);
      std::vector<size_t> order(costs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return costs[a] > costs[b]; });
      if (!JudgedWhole(newSize))
        for (size_t i = 0; i < costs.size() / 8; ++i) leftOut[order[i]] = true;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < costs.size(); ++i)
      if (!leftOut[i]) bits += costs[i];
    return bits;
  }
  // The bytes of NEW that Bits counts. Meaningful once Bits has run.
  uint64_t JudgedBytes(size_t newSize) const {
    const std::vector<std::pair<size_t, size_t>> ranges = SampleRanges(newSize, samples, share);
    uint64_t bytes = 0;
    for (size_t i = 0; i < ranges.size() && i < leftOut.size(); ++i)
      if (!leftOut[i]) bytes += ranges[i].second - ranges[i].first;
    return bytes;
  }
  // What Bits can return at blockSize at the least: every block costs 2
  // bits. Meaningful once Bits has run.
  uint64_t LeastBits(size_t newSize, int blockSize) const {
    const std::vector<std::pair<size_t, size_t>> ranges = SampleRanges(newSize, samples, share);
    uint64_t bits = 0;
    for (size_t i = 0; i < ranges.size() && i < leftOut.size(); ++i) {
      if (leftOut[i]) continue;
      const size_t begin = ranges[i].first - ranges[i].first % size_t(blockSize);
      bits += 2 * ((ranges[i].second - begin + size_t(blockSize) - 1) / size_t(blockSize));
    }
    return bits;
  }
};

// Small blocks look up OLD by the short key: they profit from jumps to
// matches too short for the long one. The trials of the block-size search
// use the two keys only: a key as long as a block of 5 to 7 finds more jumps
// in the final plan, but in a trial it ranks these sizes too well on samples
// that start without the alignment a whole plan carries into them.
size_t TrialKeyFor(int blockSize) { return blockSize <= 4 ? ENCODER_SHORT_KEY : ENCODER_LONG_KEY; }
size_t PlanKeyFor(int blockSize) {
  return std::clamp(size_t(blockSize), ENCODER_SHORT_KEY, ENCODER_LONG_KEY);
}

// The indexes of OLD by each key length, each built once when first asked
// for: the block-size trials switch between the short and the long key.
struct OldIndexes {
  const uint8_t* old;
  size_t oldSize;
  int threads;
  EncoderIndex byKey[ENCODER_LONG_KEY + 1];
  bool built[ENCODER_LONG_KEY + 1];
  const EncoderDriftMap* drift = nullptr;  // set when OLD reaches past a jump
  // Keys shorter than the long one occur so often that a walk in offset
  // order finds few of the matches that go on longest: their index is put in
  // byte order for planning. The trials' narrow search ranks the sizes alike
  // in either order, and sorting a large index would cost more than they do.
  const EncoderIndex& WithKey(size_t keyLength, bool forTrial = false) {
    if (!built[keyLength])
      EncoderIndexBuild(old, oldSize, ZPF_MAX_JUMP, keyLength, &byKey[keyLength], threads);
    built[keyLength] = true;
    if (!forTrial && keyLength < ENCODER_LONG_KEY && !byKey[keyLength].byteOrder)
      EncoderIndexSortByBytes(&byKey[keyLength], threads);
    return byKey[keyLength];
  }
  // Builds the indexes by the short and the long key, each on every thread.
  void BuildBothKeys() {
    for (size_t key : {ENCODER_LONG_KEY, ENCODER_SHORT_KEY}) WithKey(key, true);
  }
  // Frees every index but the one keyed by keyLength.
  void KeepOnly(size_t keyLength) {
    for (size_t key = 0; key <= ENCODER_LONG_KEY; ++key)
      if (key != keyLength) {
        byKey[key] = EncoderIndex();
        built[key] = false;
      }
  }
};

// The size the trials chose, what they expect a whole plan at it to cost,
// and the size of 4 or 8 that they found cheaper: a small size that can
// always jump back into line, for when the chosen one falls off a cliff.
struct BlockSizeChoice {
  int size = 4;
  double bitsPerByte = 0;  // from every sample at `size`; 0 when NEW was judged whole
  double lostBits = 0;     // literals past the reach of a jump that no sample shows
  int small = 4;
  int unrounded = 0;  // the size a multiple of 4 took the place of
};

// A plan that costs this many times what the samples predicted has run into
// data the samples missed; on the corpus a plan stays within 1.05 of them.
constexpr double kCliffFactor = 1.5;

// Sizes whose trials differ by less than 1/kCloseEnough compete on other
// grounds than their size.
constexpr uint64_t kCloseEnough = 333;

// Of the contending sizes (0: none), the one whose trial cost (in bits)
// is below every other one's by more than a tenth of it; 0 when there is
// none, or when a contender has no trial cost yet.
constexpr uint64_t kClearLead = 10;
int ClearLeader(const int (&contenders)[5], const uint64_t* bits) {
  int leader = 0;
  for (int size : contenders) {
    if (size == 0) continue;
    if (bits[size] == 0) return 0;
    if (!leader || bits[size] < bits[leader]) leader = size;
  }
  for (int size : contenders)
    if (size && size != leader && bits[size] <= bits[leader] + bits[leader] / kClearLead) return 0;
  return leader;
}

// Walks a ladder of sizes from 8 towards the smaller patch, one rung at a
// time, until the next rung is no better (the patch size is close to convex
// in the block size), then narrows down between the neighbouring rungs.
// Each size is tried with the index of TrialKeyFor. The coarse samples of
// a NEW under 2 MiB cover an eighth of it: every rung plans them all (with
// a quarter of NEW they cost a quarter of the final plan's time on one
// core), and on the corpus they rank the rungs as samples of half of NEW
// do. Larger ones are 64 KiB each. The fine samples, which decide between
// close sizes, cover half.
constexpr size_t kCoarseSamples = 8, kFineSamples = 32;
constexpr size_t kFineShare = 2;
size_t CoarseShare(size_t newSize) { return newSize < (size_t(2) << 20) ? 8 : 4; }
int ChooseBlockSize(OldIndexes* indexes, const uint8_t* nw, size_t newSize, const EncoderSearch& search,
                    const EncoderDriftMap* drift, const uint64_t* lost, BlockSizeChoice* choice) {
  static constexpr int kLadder[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256};
  constexpr int kRungs = int(sizeof kLadder / sizeof kLadder[0]);
  if (newSize == 0) return choice->size = 4;
  uint64_t bits[ZPF_MAX_BLOCK_SIZE + 1] = {}, allBits[ZPF_MAX_BLOCK_SIZE + 1] = {};
  SampleJudge coarse{kCoarseSamples, CoarseShare(newSize), indexes->threads, {}},
      fine{kFineSamples, kFineShare, indexes->threads, {}};
  coarse.drift = fine.drift = drift;
  // A size whose blocks alone cost more than the best size tried is not
  // tried: it counts as far too costly.
  constexpr uint64_t kHopeless = UINT64_MAX / 2;
  uint64_t fewestBits = UINT64_MAX;
  auto hopeless = [&](int size) { return coarse.LeastBits(newSize, size) + 1 >= fewestBits; };
  auto cost = [&](int size) {
    if (bits[size] == 0) {
      if (hopeless(size)) return kHopeless;
      bits[size] = coarse.Bits(indexes->WithKey(TrialKeyFor(size), true), nw, newSize, size, search) + 1;
      allBits[size] = coarse.allBits;
      fewestBits = std::min(fewestBits, bits[size]);
    }
    return bits[size];
  };
  // Plans the samples at the sizes that are not tried yet and may be, in one
  // batch; cost() then takes their costs from it.
  auto planAhead = [&](std::initializer_list<int> sizes) {
    std::vector<std::pair<int, const EncoderIndex*>> batch;
    for (int size : sizes)
      if (size >= 1 && size <= int(ZPF_MAX_BLOCK_SIZE) && bits[size] == 0 && !hopeless(size))
        batch.push_back({size, &indexes->WithKey(TrialKeyFor(size), true)});
    coarse.Plan(batch, nw, newSize, search);
  };
  // Called with the size chosen. Tables of 4- and 8-byte records give
  // blocks of a multiple of 4 repeating codes, which the compressors that
  // packages are shipped with take far better: a multiple of 4 the trials
  // found within a fraction of a percent of the chosen size takes its place.
  auto chosen = [&](int size) {
    if (size % 4 != 0 && bits[size]) {
      int rounded = 0;
      for (int multiple : {size - size % 4, size - size % 4 + 4})
        if (multiple >= 4 && multiple <= int(ZPF_MAX_BLOCK_SIZE) && bits[multiple] &&
            (!lost || lost[multiple] <= lost[size]) &&
            bits[multiple] <= bits[size] + bits[size] / kCloseEnough &&
            (!rounded || bits[multiple] < bits[rounded]))
          rounded = multiple;
      if (rounded) {
        choice->unrounded = size;
        size = rounded;
      }
    }
    const auto ranges = SampleRanges(newSize, kCoarseSamples, CoarseShare(newSize));
    choice->size = size;
    choice->small = bits[4] && bits[4] < cost(8) ? 4 : 8;
    if (!JudgedWhole(newSize) && allBits[size])
      choice->bitsPerByte =
          double(allBits[size]) / double(ranges.size() * (ranges[0].second - ranges[0].first));
    if (lost) choice->lostBits = 8 * double(lost[size]);
    return size;
  };
  // Past the reach of a jump, blocks that cannot take an insertion whole
  // never line up with OLD again: the rest of the copy costs literals that
  // no sample shows, and the size next to the best may lose nothing. A size
  // that loses more than the least gives way to the nearest sizes either side
  // that lose the least, or the nearest that lose clearly less than the sizes
  // before them (the least may be lost at size 1, whose blocks cost 2 bits a
  // byte), when the samples with the lost bytes added say so.
  auto realigned = [&](int size) {
    if (!lost) return size;
    const uint64_t least = *std::min_element(lost + 1, lost + ZPF_MAX_BLOCK_SIZE + 1);
    const uint64_t clearly = newSize / 1024, tolerance = least + clearly;
    if (lost[size] <= tolerance) return size;
    std::vector<int> candidates{size};
    for (int direction : {-1, 1}) {
      int found = 0, lower = 0;
      uint64_t lowest = lost[size];
      for (int other = size + direction; other >= 1 && other <= int(ZPF_MAX_BLOCK_SIZE); other += direction) {
        if (found < 2 && lost[other] <= tolerance) {
          candidates.push_back(other);
          ++found;
        } else if (lower < 2 && lost[other] + clearly <= lowest) {
          candidates.push_back(other);
          ++lower;
        }
        lowest = std::min(lowest, lost[other]);
      }
    }
    std::vector<std::pair<int, const EncoderIndex*>> batch;
    for (int other : candidates) batch.push_back({other, &indexes->WithKey(TrialKeyFor(other), true)});
    coarse.Plan(batch, nw, newSize, search);
    const double judged = double(coarse.JudgedBytes(newSize)) / double(newSize);
    double fewest = 0;
    int best = size;
    for (const auto& [other, index] : batch) {
      const uint64_t sampled = coarse.Bits(*index, nw, newSize, other, search);
      if (bits[other] == 0) {
        bits[other] = sampled + 1;
        allBits[other] = coarse.allBits;
      }
      // A smaller size must win clearly: it plans slower (blocks of 1 to
      // line up after 10,007 inserted bytes cost 14 times the time of 256,
      // which carries the rest as literals in about as many bytes).
      // A lost byte costs a literal's 8 bits and its share of the block's code.
      const double estimate = double(sampled) + (8 + 2.0 / other) * double(lost[other]) * judged;
      const double margin = other < size ? 1.01 : 1.0;
      if (other == size || estimate * margin < fewest) {
        fewest = estimate;
        best = other;
      }
    }
    return best;
  };
  int rung = 5;  // block size 8
  auto at = [&](int r) { return cost(kLadder[r]); };
  // 12 is needed unless 6 beats 8: planned with them only when threads
  // would otherwise wait, else when asked for.
  planAhead({6, 8, indexes->threads > 1 ? 12 : 0});
  int step = at(rung - 1) < at(rung) ? -1 : (at(rung + 1) < at(rung) ? 1 : 0);
  while (step != 0 && rung + step >= 0 && rung + step < kRungs && at(rung + step) < at(rung)) rung += step;

  int best = kLadder[rung];
  const int low = rung > 0 ? kLadder[rung - 1] : 1, high = rung + 1 < kRungs ? kLadder[rung + 1] : 256;
  constexpr int kShortKeyRung = 3;  // block size 4
  // Where 4 (with the short key, see below) beats the walk's best by a
  // tenth, the sizes between that best and its neighbours, which differ
  // from it by a few percent, cannot take the lead: they are not tried.
  const bool shortKeyLeads =
      rung > kShortKeyRung && at(kShortKeyRung) + at(kShortKeyRung) / kClearLead < at(rung);
  for (int gap = shortKeyLeads ? 0 : std::max(best - low, high - best) / 2; gap >= 1; gap /= 2) {
    int center = best;
    planAhead({center - gap > low ? center - gap : 0, center + gap < high ? center + gap : 0});
    for (int size : {center - gap, center + gap})
      if (size > low && size < high && cost(size) < cost(best)) best = size;
  }
  // The two best sizes are often within the samples' noise: a larger sample
  // decides between them.
  int contenders[5] = {best, 0, 0, 0, 0};
  for (int size = 1; size <= int(ZPF_MAX_BLOCK_SIZE); ++size)
    if (bits[size] && size != best && (!contenders[1] || bits[size] < bits[contenders[1]]))
      contenders[1] = size;
  // Sizes up to 4 look up OLD by the short key and find far more jumps: on
  // much-changed data they can win although 6 loses to 8, so the best of them
  // contends too when 4 beats the walk's best.
  if (rung > kShortKeyRung && at(kShortKeyRung) < cost(best)) {
    int shortRung = kShortKeyRung;
    while (shortRung > 0 && at(shortRung - 1) < at(shortRung)) --shortRung;
    if (kLadder[shortRung] != contenders[1]) contenders[2] = kLadder[shortRung];
  }
  // Sizes over 8 can lose a few percent to a neighbour that the coarse
  // samples misjudge (esbuild's executables: 15 against 14): the neighbours
  // contend too.
  if (best > 8)
    for (int neighbour : {best - 1, best + 1})
      if (neighbour <= int(ZPF_MAX_BLOCK_SIZE) &&
          std::find(contenders, contenders + 5, neighbour) == contenders + 5)
        *std::find(contenders + 3, contenders + 5, 0) = neighbour;
  if (contenders[1] == 0 || JudgedWhole(newSize)) {
    for (int size : contenders)
      if (size && cost(size) < cost(best)) best = size;
    return chosen(realigned(best));
  }
  // A contender the coarse samples put a tenth ahead of every other one
  // keeps its place: on the corpus the larger samples shrink such a lead
  // by less than half, and on a large NEW they cost as much time as all
  // the coarse trials together.
  if (const int leader = ClearLeader(contenders, bits)) return chosen(realigned(leader));
  std::vector<std::pair<int, const EncoderIndex*>> finalists;
  for (int size : contenders)
    if (size) finalists.push_back({size, &indexes->WithKey(TrialKeyFor(size), true)});
  fine.Plan(finalists, nw, newSize, search);
  uint64_t fewest = UINT64_MAX;
  for (int size : contenders) {
    if (size == 0) continue;
    const uint64_t sampled = fine.Bits(indexes->WithKey(TrialKeyFor(size), true), nw, newSize, size, search);
    if (sampled < fewest) {
      fewest = sampled;
      best = size;
    }
  }
  return chosen(realigned(best));
}

// The cost of planning all of NEW at blockSize with `search`.
uint64_t WholeBits(OldIndexes* indexes, const uint8_t* nw, size_t newSize, int blockSize,
                   const EncoderSearch& search) {
  indexes->KeepOnly(PlanKeyFor(blockSize));
  EncoderPlan plan;
  return EncoderPlanInChunks(indexes->WithKey(PlanKeyFor(blockSize)), nw, newSize, blockSize, search,
                             indexes->threads, &plan, nullptr, nullptr, indexes->drift);
}

// The samples judge a size well unless a region they missed holds no block
// of that size unchanged (a table of small records, each with one change):
// after a shift there no jump can land. Where that costs a whole plan far
// more than the samples said (a cliff), the neighbouring sizes and a small
// one are planned too. So is the size the trials found best when a multiple
// of 4 took its place: the samples may have hidden a larger difference. All
// are planned with the trials' narrow search, whole; the final plan comes at
// the size these choose.
bool Cliff(const BlockSizeChoice& choice, uint64_t planBits, size_t newSize) {
  return double(planBits) > kCliffFactor * (choice.bitsPerByte * double(newSize) + choice.lostBits);
}

int SettleBlockSize(OldIndexes* indexes, const uint8_t* nw, size_t newSize, const EncoderSearch& trial,
                    const BlockSizeChoice& choice, bool cliff) {
  int size = choice.size;
  uint64_t bits = WholeBits(indexes, nw, newSize, size, trial);
  cliff = cliff || Cliff(choice, bits, newSize);
  const int others[] = {choice.unrounded, cliff ? size - 1 : 0, cliff ? size + 1 : 0,
                        cliff ? choice.small : 0};
  for (size_t i = 0; i < std::size(others); ++i) {
    const int other = others[i];
    if (other < 1 || other > int(ZPF_MAX_BLOCK_SIZE) || other == choice.size ||
        std::find(others, others + i, other) != others + i)
      continue;
    const uint64_t otherBits = WholeBits(indexes, nw, newSize, other, trial);
    // A multiple of 4 gives way only to a clearly smaller plan (its patch compresses better).
    const uint64_t margin = size % 4 == 0 ? bits / kCloseEnough : 0;
    if (otherBits + margin < bits) {
      bits = otherBits;
      size = other;
    }
  }
  return size;
}

// The sizes that compete when the patch is planned for its compressed size:
// the one the raw trials chose (it wins near ties), then even sizes from 2 to 64.
// Odd sizes compress worse than both even neighbours on every file of the
// corpus; size 1 costs more than 2 everywhere.
constexpr int kCompressedTrials[] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};

// The narrow search of the raw trials ranks small sizes badly once
// compressed (size 2 loses its cheap substitutes); a beam of 8 ranks them
// as the full search does.
constexpr int kCompressedTrialEffort = 8;

int ChooseForCompressed(OldIndexes* indexes, const uint8_t* nw, size_t newSize, int rawChoice,
                        ZpfCompressedSize measure, void* context) {
  EncoderSearch search = EncoderSearchForEffort(kCompressedTrialEffort);
  search.enoughMatches = 8;  // as in the raw trials: crowded chains cost time, not ranking
  indexes->BuildBothKeys();
  EncoderSizeTrials sizes{{rawChoice, &indexes->WithKey(TrialKeyFor(rawChoice), true)}};
  for (int size : kCompressedTrials)
    if (size != rawChoice) sizes.push_back({size, &indexes->WithKey(TrialKeyFor(size), true)});
  std::vector<uint64_t> measured;
  return EncoderChooseForCompressed(sizes, nw, newSize, search, indexes->threads, indexes->drift, measure,
                                    context, &measured);
}

int CheckOptions(const ZpfEncodeOptions& o, size_t newSize) {
  if (o.blockSize < 0 || o.blockSize > int(ZPF_MAX_BLOCK_SIZE)) return ZPF_ENCODE_BAD_BLOCK_SIZE;
  if (o.effort < 0 || o.effort > ZPF_ENCODE_MAX_EFFORT) return ZPF_ENCODE_BAD_EFFORT;
  if (o.jobs < 0 || o.jobs > ZPF_ENCODE_MAX_JOBS) return ZPF_ENCODE_BAD_JOBS;
  if (strlen(o.oldName) > kMaxName || strlen(o.newName) > kMaxName || strlen(o.authorName) > kMaxName ||
      strlen(o.comment) > ZPF_MAX_COMMENT_LENGTH)
    return ZPF_ENCODE_TEXT_TOO_LONG;
  if (newSize > 0xFFFFFFFFull) return ZPF_ENCODE_TOO_LARGE;
  return ZPF_ENCODE_OK;
}

struct ProgressRelay {
  const ZpfEncodeOptions* options;
  static void Forward(void* context, uint64_t done) {
    auto* relay = static_cast<ProgressRelay*>(context);
    relay->options->progress(relay->options->progressContext, done, relay->total);
  }
  uint64_t total;
};

int Encode(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize, const ZpfEncodeOptions& o,
           std::vector<uint8_t>* patch, ZpfEncodeStats* stats) {
  if (int status = CheckOptions(o, newSize)) return status;
  const EncoderSearch search = EncoderSearchForEffort(o.effort ? o.effort : ZPF_ENCODE_DEFAULT_EFFORT);
  OldIndexes indexes{old, oldSize, EncoderThreadCount(o.jobs), {}, {}};
  // The block size is chosen with one narrow search whatever the effort: it
  // ranks the sizes as the full search does at a fraction of the time, and a
  // wider search then differs from the default in the final plan alone.
  EncoderSearch trial = EncoderSearchForEffort(2);
  trial.enoughMatches = 8;  // crowded chains cost the trials time, not their ranking
  BlockSizeChoice choice;
  // A small NEW rarely tries the short key: its index is built when asked for.
  if (!o.blockSize && !JudgedWhole(newSize)) indexes.BuildBothKeys();
  // Past the reach of a jump the plan needs to know where NEW lies in OLD.
  EncoderDriftMap drift;
  uint64_t lost[ZPF_MAX_BLOCK_SIZE + 1] = {};
  if (EncoderDriftMatters(oldSize)) {
    EncoderDriftMapBuild(old, oldSize, nw, newSize, &drift);
    indexes.drift = &drift;
    if (!o.blockSize) EncoderDriftLostBytes(drift, lost);
  }
  int blockSize = o.blockSize ? o.blockSize
                              : ChooseBlockSize(&indexes, nw, newSize, trial, indexes.drift,
                                                indexes.drift ? lost : nullptr, &choice);

  const bool sampled = !o.blockSize && choice.bitsPerByte > 0;
  if (sampled && choice.unrounded) blockSize = SettleBlockSize(&indexes, nw, newSize, trial, choice, false);
  if (!o.blockSize && o.compressedSize)
    blockSize =
        ChooseForCompressed(&indexes, nw, newSize, blockSize, o.compressedSize, o.compressedSizeContext);
  indexes.KeepOnly(PlanKeyFor(blockSize));

  EncoderPlan plan;
  ProgressRelay relay{&o, newSize};
  EncoderPlanInChunks(indexes.WithKey(PlanKeyFor(blockSize)), nw, newSize, blockSize, search, indexes.threads,
                      &plan, o.progress ? ProgressRelay::Forward : nullptr, &relay, indexes.drift);
  // The final plan is planned again only when it fell off a cliff and
  // another size does better (rare: no progress is reported a second time).
  if (sampled && blockSize == choice.size && Cliff(choice, plan.bits, newSize)) {
    const int settled = SettleBlockSize(&indexes, nw, newSize, trial, choice, true);
    if (settled != blockSize) {
      blockSize = settled;
      indexes.KeepOnly(PlanKeyFor(blockSize));
      EncoderPlanInChunks(indexes.WithKey(PlanKeyFor(blockSize)), nw, newSize, blockSize, search,
                          indexes.threads, &plan, nullptr, nullptr, indexes.drift);
    }
  }
  indexes.KeepOnly(0);  // free the tables before the output grows
  if (o.progress) o.progress(o.progressContext, newSize, newSize);

  std::vector<uint8_t> control, data;
  control.reserve(size_t(plan.bits / 8) + 1);  // the plan's bits bound both
  data.reserve(size_t(plan.bits / 8) + 1);
  *stats = ZpfEncodeStats();
  stats->blockSize = blockSize;
  EncoderEmitRange(old, nw, newSize, 0, size_t(blockSize), plan, &control, &data, true);
  for (uint8_t op : plan.ops) ++stats->opCount[op];
  ++stats->opCount[ZPF_OP_COPY];  // the surplus block
  if (indexes.drift)
    stats->outOfReach = OutOfReachBytes(drift, old, oldSize, nw, newSize, size_t(blockSize), plan);

  ZPF_HEADER h{};
  memcpy(h.magic, "ZPF", 4);
  memcpy(h.version, "1.50", 5);
  h.authorNameLength = uint8_t(strlen(o.authorName));
  h.oldNameLength = uint8_t(strlen(o.oldName));
  h.newNameLength = uint8_t(strlen(o.newName));
  h.commentLength = uint16_t(strlen(o.comment));
  h.oldCrc = CrcOfBuffer(old, oldSize, 0);
  h.newCrc = CrcOfBuffer(nw, newSize, 0);
  h.newAccessTime = o.newAccessTime;
  h.newOtherTime = o.newWriteTime;
  h.newWriteTime = o.newWriteTime;
  h.blockSize = uint16_t(blockSize);
  h.newSize = uint32_t(newSize);
  h.blockCount = uint32_t(plan.ops.size() + 1);
  h.controlLength = uint32_t(control.size());
  h.passwordCrc = CrcOfString(o.password);
  memcpy(h.banner, ZPF_ENCODER_BANNER, sizeof ZPF_ENCODER_BANNER);
  const uint64_t bitmapAt =
      ZPF_HEADER_SIZE + h.authorNameLength + h.oldNameLength + h.newNameLength + h.commentLength;
  const uint64_t dataOffset = bitmapAt + control.size();
  if (dataOffset >= (uint64_t(1) << 31)) return ZPF_ENCODE_TOO_LARGE;
  h.dataOffset = uint32_t(dataOffset);

  patch->resize(size_t(dataOffset) + data.size());
  uint8_t* out = patch->data();
  ZpfEncodeHeader(h, out);
  uint8_t* strings = out + ZPF_HEADER_SIZE;
  for (const char* text : {o.authorName, o.oldName, o.newName, o.comment}) {
    size_t length = strlen(text);
    memcpy(strings, text, length);  // NOLINT(bugprone-not-null-terminated-result): stored without terminator
    strings += length;
  }
  const uint8_t key = h.passwordCrc ? uint8_t(PasswordKey(o.password)) : 0;
  for (size_t i = 0; i < control.size(); ++i) out[bitmapAt + i] = control[i] ^ key;
  if (!data.empty()) memcpy(out + dataOffset, data.data(), data.size());
  stats->blockCount = h.blockCount;
  stats->controlBytes = control.size();
  stats->dataBytes = data.size();
  return ZPF_ENCODE_OK;
}

}  // namespace

int ZpfEncode(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
              const ZpfEncodeOptions& options, std::vector<uint8_t>* patch, ZpfEncodeStats* stats) {
  ZpfEncodeStats localStats;
  patch->clear();
  int status;
  // The library reports running out of memory as a status, like the engine does.
  try {
    status = Encode(oldData, oldSize, newData, newSize, options, patch, stats ? stats : &localStats);
  } catch (const std::bad_alloc&) {
    status = ZPF_ENCODE_OUT_OF_MEMORY;
  }
  if (status != ZPF_ENCODE_OK) patch->clear();
  return status;
}

void ZpfEncodeSetLargeTableHook(void (*hook)(void* memory, size_t bytes)) { EncoderSetTableHook(hook); }

const char* ZpfEncodeErrorText(int code) {
  switch (code) {
    case ZPF_ENCODE_OK:
      return "OK";
    case ZPF_ENCODE_BAD_BLOCK_SIZE:
      return "block size must be 1 to 256";
    case ZPF_ENCODE_BAD_EFFORT:
      return "effort must be 1 to 64";
    case ZPF_ENCODE_BAD_JOBS:
      return "jobs must be 1 to 256";
    case ZPF_ENCODE_TEXT_TOO_LONG:
      return "a file name or the author is over 255 characters, or the comment over 2047";
    case ZPF_ENCODE_TOO_LARGE:
      return "NEW or the patch is too large for the ZPF format";
    case ZPF_ENCODE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "unknown error";
  }
}
