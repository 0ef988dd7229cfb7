#include "zpf/encoder_compressed.h"

#include <algorithm>
#include <cstdint>

#include "zpf/encoder_parallel.h"
#include "zpf/format.h"

namespace {

// NEW up to this size is planned whole at each size; larger ones on
// kSamples ranges of kSampleBytes, together at most half of NEW. A
// compressor finds repeats across a patch, so the samples are many and
// their bytes are measured together.
constexpr size_t kWholeBytes = size_t(512) << 10;
constexpr size_t kSamples = 32;
constexpr size_t kSampleBytes = size_t(64) << 10;

// Measures within 1/kNearlyEqual of each other count as equal.
constexpr uint64_t kNearlyEqual = 100;

// The bytes of a plan of NEW at blockSize, laid out as a patch
// (all control bits, then all data) but for the header and the strings.
std::vector<uint8_t> LaidOut(const EncoderIndex& index, const uint8_t* nw, size_t newSize, int blockSize,
                             const EncoderSearch& search, const EncoderDriftMap* drift) {
  std::vector<uint8_t> control, data;
  EncoderPlan plan;
  if (newSize <= kWholeBytes) {
    EncoderPlanInChunks(index, nw, newSize, blockSize, search, 1, &plan, nullptr, nullptr, drift);
    EncoderEmitRange(index.old, nw, newSize, 0, size_t(blockSize), plan, &control, &data);
  } else {
    const size_t bs = size_t(blockSize), step = newSize / kSamples;
    const size_t length = std::min(kSampleBytes, newSize / (2 * kSamples));
    for (size_t i = 0; i < kSamples; ++i) {
      const size_t begin = i * step - i * step % bs;  // blocks start at multiples of the block size
      const size_t end = std::min(newSize, begin + length);
      const size_t start = drift && begin ? EncoderDriftPosition(*drift, begin, index.oldSize, 0) : 0;
      EncoderPlanBlocks(index, nw, newSize, begin, end, blockSize, search, &plan, nullptr, nullptr, start);
      EncoderEmitRange(index.old, nw, end, begin, bs, plan, &control, &data);
    }
  }
  control.insert(control.end(), data.begin(), data.end());
  return control;
}

}  // namespace

int EncoderChooseForCompressed(const EncoderSizeTrials& sizes, const uint8_t* nw, size_t newSize,
                               const EncoderSearch& search, int threads, const EncoderDriftMap* drift,
                               ZpfCompressedSize measure, void* context, std::vector<uint64_t>* measured) {
  measured->assign(sizes.size(), 0);
  EncoderParallelFor(threads, sizes.size(), [&](size_t i) {
    const std::vector<uint8_t> bytes = LaidOut(*sizes[i].second, nw, newSize, sizes[i].first, search, drift);
    (*measured)[i] = measure(context, bytes.data(), bytes.size());
  });
  if (sizes.empty()) return 0;
  // Within a percent of the fewest bytes the raw choice stays (its raw
  // patch is the smallest), else the largest size: it plans and applies
  // several times faster than blocks of 2.
  const uint64_t least = *std::min_element(measured->begin(), measured->end());
  const uint64_t near = least + least / kNearlyEqual;
  size_t best = SIZE_MAX;
  for (size_t i = 0; i < sizes.size() && best != 0; ++i)
    if ((*measured)[i] <= near && (best == SIZE_MAX || i == 0 || sizes[i].first > sizes[best].first))
      best = i;
  return sizes[best].first;
}
