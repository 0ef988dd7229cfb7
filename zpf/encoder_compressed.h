// The block size for the smallest patch once a compressor has taken it: a
// patch of small blocks whose control bits and substitutes repeat can
// compress far better than one of fewer raw bytes. The builder compresses
// nothing itself; the caller measures the bytes (ZpfCompressedSize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zpf/encoder.h"
#include "zpf/encoder_drift.h"
#include "zpf/encoder_index.h"
#include "zpf/encoder_plan.h"

// The sizes tried, each with the index of OLD to plan it with.
typedef std::vector<std::pair<int, const EncoderIndex*>> EncoderSizeTrials;

// Plans NEW at each size with `search` (whole when NEW is small, else on
// evenly spread samples), lays out each plan's control bits and data as a
// patch does and has `measure` compress them. Returns the size whose bytes
// compressed smallest, or of those within 1% of it the first size offered
// or else the largest; *measured gets each size's figure, in order.
int EncoderChooseForCompressed(const EncoderSizeTrials& sizes, const uint8_t* nw, size_t newSize,
                               const EncoderSearch& search, int threads, const EncoderDriftMap* drift,
                               ZpfCompressedSize measure, void* context, std::vector<uint64_t>* measured);
