// The packer's job gate: jobs start in their turn, within the memory budget
// and the cores, with threads to match; storing goes before new starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/pack/schedule.h"

namespace {

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Every job on a thread of its own, the threads started last turn first, as
// workers that picked their jobs may reach the gate in any order. Each job
// plans (holding `plan` bytes), then stores (holding `store`). Returns the
// turns that found fewer turns started than their own when they started.
struct Job {
  uint64_t plan, store;
};
std::vector<size_t> RunJobs(JobGate* gate, const std::vector<Job>& jobs) {
  std::mutex lock;
  std::vector<size_t> early;
  std::vector<std::thread> threads;
  for (size_t turn = jobs.size(); turn-- > 0;) {
    threads.emplace_back([&, turn] {
      if (gate->Enter(turn, jobs[turn].plan) == 0) return;
      if (gate->Started() <= turn) {
        std::lock_guard<std::mutex> hold(lock);
        early.push_back(turn);
      }
      Pause();
      gate->Narrow(jobs[turn].plan, jobs[turn].store);
      Pause();
      gate->Leave(jobs[turn].store);
    });
    Pause();
  }
  for (std::thread& thread : threads) thread.join();
  return early;
}

// Smaller jobs that would fit never pass a large one that waits for memory
// (it would wait until every small one is done); no more jobs run than
// there are cores; the bytes held stay within the budget, but for a job
// larger than the budget, which runs alone.
TEST(JobGate, StartsJobsInTurnWithinTheBudgetAndTheCores) {
  const struct {
    const char* what;
    uint64_t budget;
    unsigned cores;
    std::vector<Job> jobs;
    uint64_t peak;  // 0: at most the budget
  } cases[] = {
      {"a large job between small ones", 100, 4, {{60, 10}, {30, 5}, {80, 20}, {10, 5}, {10, 5}, {10, 5}}, 0},
      {"more small jobs than cores", 1000, 2, {{10, 1}, {10, 1}, {10, 1}, {10, 1}, {10, 1}}, 0},
      {"a job larger than the budget", 100, 4, {{50, 10}, {150, 40}, {20, 5}}, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobGate gate(c.budget, c.cores, c.jobs.size());
    EXPECT_EQ(RunJobs(&gate, c.jobs), std::vector<size_t>()) << "started before an earlier turn";
    EXPECT_EQ(gate.Started(), c.jobs.size());
    EXPECT_LE(gate.PeakJobs(), c.cores);
    EXPECT_LE(gate.PeakBytes(), c.peak ? c.peak : c.budget);
    if (c.peak) {
      EXPECT_EQ(gate.PeakBytes(), c.peak);
    }
  }
}

// A job plans on twice its share of the cores among the jobs of its size
// that the budget holds at once (or that are left), at most on all of them.
TEST(JobGate, SharesTheCoresAmongTheJobsThatFit) {
  const struct {
    uint64_t need;
    size_t jobs;
    unsigned threads;
  } cases[] = {
      {500, 10, 8},   // alone in the budget: all cores
      {300, 10, 8},   // two at once: 4 each, twice that
      {200, 10, 4},   // four at once
      {10, 10, 2},    // more than the cores at once: 1 each
      {10, 1, 8},     // the last job
      {1000, 10, 8},  // larger than the budget
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.need);
    JobGate gate(800, 8, c.jobs);
    EXPECT_EQ(gate.Enter(0, c.need), c.threads);
    gate.Leave(c.need);
  }
}

// A job that has planned stores before the next job starts, though the next
// would fit first: what the store holds is soon given back.
TEST(JobGate, AStoreGoesBeforeTheNextStart) {
  JobGate gate(100, 4, 3);
  ASSERT_GT(gate.Enter(0, 60), 0u);
  ASSERT_GT(gate.Enter(1, 30), 0u);
  std::atomic<bool> stored{false}, thirdStarted{false};
  // Storing in 75 waits for the second job; the third's 50 would fit now.
  std::thread store([&] {
    gate.Narrow(60, 75);
    stored = true;
  });
  Pause();
  std::thread third([&] {
    if (gate.Enter(2, 50) == 0) return;
    EXPECT_TRUE(stored) << "started while a store waited";
    thirdStarted = true;
    gate.Leave(50);
  });
  Pause();
  EXPECT_FALSE(stored);
  EXPECT_FALSE(thirdStarted);
  gate.Leave(30);
  store.join();
  EXPECT_TRUE(stored);
  gate.Leave(75);
  third.join();
  EXPECT_TRUE(thirdStarted);
}

// Stopped (the spool is full), the gate lets no waiting job start.
TEST(JobGate, StopTurnsAwayTheJobsThatWait) {
  JobGate gate(100, 4, 3);
  ASSERT_GT(gate.Enter(0, 90), 0u);
  unsigned second = 1;
  std::thread waiting([&] { second = gate.Enter(1, 50); });
  Pause();
  gate.Stop();
  waiting.join();
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(gate.Enter(2, 1), 0u);
  gate.Leave(90);
}

}  // namespace
