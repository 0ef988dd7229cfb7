// Work spread over threads for the patch builder. Every piece of work writes
// only its own results, so what the builder produces never depends on how
// many threads ran it or in which order they finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// The number of threads for `jobs`: 0 means one per core.
inline int EncoderThreadCount(int jobs) {
  if (jobs > 0) return jobs;
  unsigned cores = std::thread::hardware_concurrency();
  return cores ? int(cores) : 1;
}

// Calls work(i) for every i in [0, count) on up to `threads` threads, the
// caller's among them, and returns when all are done. Running out of memory
// in any of them is reported to the caller as std::bad_alloc.
template <typename Work>
void EncoderParallelFor(int threads, size_t count, Work work) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> nextItem{0};
  std::atomic<bool> outOfMemory{false};
  auto run = [&] {
    try {
      for (size_t i; (i = nextItem.fetch_add(1)) < count && !outOfMemory;) work(i);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(size_t(threads), count) - 1;
  try {
    for (size_t t = 0; t < wanted; ++t) helpers.emplace_back(run);
  } catch (const std::system_error&) {
    // The host gives no more threads: those that started share the work.
  } catch (const std::bad_alloc&) {
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (outOfMemory) throw std::bad_alloc();
}
