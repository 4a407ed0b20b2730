#pragma once
// The reference rendezvous of the loglib benchmarks: one slot, each side polls for up to kSpin
// before it sleeps on a condition variable, and is notified only when it sleeps. The textbook
// spin-then-sleep hand-off, kept this small on purpose.
//
// Its contract is loglib's rendezvous (HandOff::Rendezvous), so that the ratio compares like with
// like: a write returns once the consumer has the line, at once when the consumer was waiting for
// one, else when it comes back from the previous line and takes it. (Waiting until a sleeping
// consumer has really woken would time the scheduler: under load, its wake-up latency.) A
// hand-over that finds the other side awake takes no lock either: the waker looks at the
// sleeper's flag and locks only to notify a sleeper (wake()). And like loglib's look-out, a
// poll past its first microsecond yields the CPU between looks, since on a busy machine the other
// side may be queued behind it.

#include <sched.h>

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

  // Returns once the consumer has the line.
  void write(std::string_view line) {
    std::lock_guard one(producers_);
    const uint64_t seq = put_.load(std::memory_order_relaxed) + 1;
    await([&] { return taken_.load() + 1 == seq; }, producerAsleep_);  // the slot is free
    slot_.assign(line);
    put_.store(seq);
    // A consumer that waits takes this line next; a busy one comes back for it.
    const bool waiting = consumerWaiting_.load();
    wake(consumerAsleep_);
    if (!waiting) await([&] { return taken_.load() >= seq; }, producerAsleep_);
  }

 private:
  template <class Ready>
  void await(const Ready& ready, std::atomic<bool>& asleep) {
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
      const auto now = std::chrono::steady_clock::now();
      if (now < start + kSpin) {
        // Past the first microsecond the other side may be waiting for this very CPU.
        if (now - start > std::chrono::microseconds(1)) sched_yield();
        __builtin_ia32_pause();
        continue;
      }
      std::unique_lock lk(mu_);
      asleep.store(true);  // before the last look at `ready` (inside cv_.wait); see wake()
      cv_.wait(lk, ready);
      asleep.store(false);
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
      consumerWaiting_.store(true);
      await([&] { return put_.load() > seen || stop_.load(); }, consumerAsleep_);
      consumerWaiting_.store(false);
      if (put_.load() == seen) return;  // stopped, every line written
      line.swap(slot_);
      seen = put_.load();
      taken_.store(seen);
      wake(producerAsleep_);
      std::ignore = sink_.writeLine(loglib::SeverityInfo, line);
    }
  }

  loglib::LineWriter& sink_;
  std::mutex producers_, mu_;
  std::condition_variable cv_;
  std::atomic<bool> producerAsleep_{false}, consumerAsleep_{false}, consumerWaiting_{false};
  std::string slot_;
  std::atomic<uint64_t> put_{0}, taken_{0};
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace benchref
