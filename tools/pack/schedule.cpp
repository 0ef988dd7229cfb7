// The packer's job gate (schedule.h).
#include "tools/pack/schedule.h"

#include <algorithm>

JobGate::JobGate(uint64_t budget, unsigned cores, size_t jobs)
    : budget_(budget), cores_(std::max(1u, cores)), jobs_(jobs) {}

// Called with lock_ held; records the high-water mark of bytes in use.
void JobGate::Hold(uint64_t need) {
  inUse_ += need;
  ++holding_;
  peakBytes_ = std::max(peakBytes_, inUse_);
}

unsigned JobGate::Enter(size_t turn, uint64_t need) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] {
    // Turns are let in strictly in order, and not while any job is narrowing.
    return stopped_ || (turn == nextTurn_ && narrowing_ == 0 && running_ < cores_ && Fits(need));
  });
  if (stopped_) return 0;
  ++nextTurn_;
  ++running_;
  peakJobs_ = std::max(peakJobs_, running_);
  Hold(need);
  const uint64_t left = std::max<uint64_t>(1, jobs_ - std::min(turn, jobs_));
  const uint64_t atOnce =
      std::clamp<uint64_t>(std::min(budget_ / std::max<uint64_t>(1, need), left), 1, cores_);
  hold.unlock();
  changed_.notify_all();  // the next turn may fit too
  return unsigned(std::min<uint64_t>(cores_, 2 * std::max<uint64_t>(1, cores_ / atOnce)));
}

void JobGate::Narrow(uint64_t held, uint64_t need) {
  std::unique_lock<std::mutex> hold(lock_);
  inUse_ -= held;
  --holding_;
  // While any job waits here, Enter lets no new turn in, so freed memory goes to this job first.
  ++narrowing_;
  changed_.notify_all();
  changed_.wait(hold, [&] { return stopped_ || Fits(need); });
  --narrowing_;
  Hold(need);
  hold.unlock();
  changed_.notify_all();
}

void JobGate::Leave(uint64_t held) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    inUse_ -= held;
    --holding_;
    --running_;
  }
  changed_.notify_all();
}

void JobGate::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
}

uint64_t JobGate::PeakBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return peakBytes_;
}

unsigned JobGate::PeakJobs() {
  std::lock_guard<std::mutex> hold(lock_);
  return peakJobs_;
}

size_t JobGate::Started() {
  std::lock_guard<std::mutex> hold(lock_);
  return nextTurn_;
}
