#pragma once
// The stall watch over a writer task: tells whether it took no item during a whole limit.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace loglib {

// One check per expired limit, comparing the writer task's count of consumed items with the
// value seen at the previous check. A slow destination that keeps taking items is never judged
// stalled; one that took nothing for a whole limit is.
class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressWatch(const std::atomic<uint64_t>& consumed, std::chrono::milliseconds limit)
      : consumed_(consumed), limit_(limit), last_(consumed.load()), deadline_(Clock::now() + limit) {}

  Clock::time_point deadline() const { return deadline_; }
  // Call when the deadline passed: true on a stall; restarts the timer for a full limit.
  bool stalled() {
    const uint64_t now = consumed_.load();
    const bool same = now == last_;
    last_ = now;
    deadline_ = Clock::now() + limit_;
    return same;
  }

 private:
  const std::atomic<uint64_t>& consumed_;
  std::chrono::milliseconds limit_;
  uint64_t last_;
  Clock::time_point deadline_;
};

}  // namespace loglib
