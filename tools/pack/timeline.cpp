// The pack's timeline (timeline.h).
#include "tools/pack/timeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Timeline {
  bool on = std::getenv("MENDRA_PACK_TIMES") != nullptr;
  // Set when TheTimeline is first called, so the printed seconds count from the first
  // TimelineMark, and the environment variable is read only once.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex lock;
};

Timeline& TheTimeline() {
  static Timeline timeline;
  return timeline;
}

}  // namespace

void TimelineMark(const char* step, const char* name) {
  Timeline& timeline = TheTimeline();
  if (!timeline.on) return;
  // Measured before taking the lock, so a thread waiting on another's print keeps its own time.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - timeline.start).count();
  std::lock_guard<std::mutex> hold(timeline.lock);
  // The space is printed only when a name is given.
  std::fprintf(stderr, "mendra-pack: time %8.3f %s%s%s\n", seconds, step, *name != '\0' ? " " : "", name);
}
