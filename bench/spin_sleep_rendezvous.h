#pragma once
// The reference rendezvous of the loglib benchmarks: one slot, each side polls for up to kSpin
// before it sleeps on a condition variable, and is notified only when it sleeps. The textbook
// spin-then-sleep hand-off, kept this small on purpose.
//
// A hand-over that finds the other side awake takes no lock: the waker looks at the sleeper's flag
// and locks only to notify a sleeper (wake()). A reference that locked on every wake-up would
// measure that lock, and stall whenever a preempted holder keeps the other side waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "loglib/writer.h"

namespace benchref {

class SpinSleepRendezvous {
 public:
  static constexpr std::chrono::microseconds kSpin{50};

  explicit SpinSleepRendezvous(loglib::LineWriter& sink) : sink_(sink), consumer_([this] { run(); }) {}
  ~SpinSleepRendezvous() {
    stop_.store(true);
    wake(consumerAsleep_);
    consumer_.join();
  }

  // Returns once the consumer has taken the line.
  void write(std::string_view line) {
    std::lock_guard one(producers_);  // the slot is free: the previous line was taken
    slot_.assign(line);
    const uint64_t seq = put_.load(std::memory_order_relaxed) + 1;
    put_.store(seq);  // sequentially consistent: see wake()
    wake(consumerAsleep_);
    await([&] { return taken_.load() >= seq; }, producerAsleep_);
  }

 private:
  template <class Ready>
  void await(const Ready& ready, std::atomic<bool>& asleep) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
      if (std::chrono::steady_clock::now() < deadline) {
        __builtin_ia32_pause();
        continue;
      }
      std::unique_lock lk(mu_);
      asleep.store(true);  // before the last look at `ready` (inside cv_.wait); see wake()
      cv_.wait(lk, ready);
      asleep.store(false, std::memory_order_relaxed);
      return;
    }
  }
  // After the store that makes the other side ready. The store, the flags and the looks of
  // `ready` are all sequentially consistent, so either the sleeper's last look sees that store or
  // this load sees its flag; the lock then waits until the sleeper really waits.
  void wake(const std::atomic<bool>& asleep) {
    if (!asleep.load()) return;
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  void run() {
    std::string line;
    uint64_t seen = 0;
    for (;;) {
      await([&] { return put_.load() > seen || stop_.load(); }, consumerAsleep_);
      if (put_.load(std::memory_order_acquire) == seen) return;
      line.swap(slot_);
      seen = put_.load(std::memory_order_relaxed);
      taken_.store(seen);  // sequentially consistent: see wake()
      wake(producerAsleep_);
      std::ignore = sink_.writeLine(loglib::Level::Info, line);
    }
  }

  loglib::LineWriter& sink_;
  std::mutex producers_, mu_;
  std::condition_variable cv_;
  std::atomic<bool> producerAsleep_{false}, consumerAsleep_{false};
  std::string slot_;
  std::atomic<uint64_t> put_{0}, taken_{0};
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace benchref
