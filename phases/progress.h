// How often the patch engine reports progress while it rebuilds one file.
#pragma once

#include <cstdint>

// The engine takes its interval as a signed 16-bit count of blocks. A file
// gets a dot at block 0 and every interval blocks, at most about ten in all.
// Where a tenth of the blocks does not fit 16 bits, the engine reports every
// 32767 blocks and only every stride-th report becomes a dot.
struct ProgressPlan {
  int16_t interval;  // passed to ZPF_SetCallback
  uint32_t stride;   // 1: every report is a dot
};

ProgressPlan PlanProgress(uint32_t blockCount);

// Registers the plan with the engine: ProgressDot itself when the stride is
// 1, else a relay that passes on every stride-th call.
void RegisterProgress(const ProgressPlan& plan);
