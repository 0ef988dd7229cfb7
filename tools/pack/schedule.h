// When the packer's jobs may start, and on how many threads: each job holds
// memory while it plans its patch, then less while its patch is compressed
// for storage, so that other jobs plan meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class JobGate {
 public:
  // `budget`: the bytes the running jobs may hold together; `cores`: the
  // most jobs that run at once; `jobs`: how many turns there are.
  JobGate(uint64_t budget, unsigned cores, size_t jobs);

  // Waits until it is turn `turn`'s go (turns start 0, 1, 2, ... and each
  // starts only after the one before it: a large job is never passed over
  // for ever by smaller ones that fit), until fewer jobs than cores run and
  // `need` bytes fit within the budget (or nothing runs). Returns the
  // threads the job may plan on: twice its share of the cores among as
  // many jobs of its size as the budget holds, at most all cores (a job
  // keeps its threads busy for about half its time: the others fill the
  // gaps). After Stop, returns 0 at once: the job must not run.
  unsigned Enter(size_t turn, uint64_t need);

  // The job's planning is over: its `held` bytes go back, and it holds
  // `need` bytes while it stores, once they fit (or nothing else holds
  // any). A job waiting here goes before any waiting in Enter: it is nearly
  // done.
  void Narrow(uint64_t held, uint64_t need);

  // The job is done: its `held` bytes go back.
  void Leave(uint64_t held);

  // No job starts any more; those waiting return from Enter with 0.
  void Stop();

  // The most bytes held and jobs run at once so far, and the turns started.
  uint64_t PeakBytes();
  unsigned PeakJobs();
  size_t Started();

 private:
  bool Fits(uint64_t need) const { return holding_ == 0 || inUse_ + need <= budget_; }
  void Hold(uint64_t need);

  const uint64_t budget_;
  const unsigned cores_;
  const size_t jobs_;
  size_t nextTurn_ = 0;
  uint64_t inUse_ = 0, peakBytes_ = 0;
  unsigned running_ = 0, peakJobs_ = 0;
  unsigned holding_ = 0;  // jobs that hold bytes
  unsigned narrowing_ = 0;
  bool stopped_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
};
