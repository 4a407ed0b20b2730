#pragma once
// The reference rendezvous of the loglib benchmarks: one slot under a mutex, each side polls for
// up to kSpin before it sleeps on a condition variable, and is notified only when it sleeps. The
// textbook spin-then-sleep hand-off, kept this small on purpose.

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
    put_.store(seq, std::memory_order_release);
    wake(consumerAsleep_);
    await([&] { return taken_.load(std::memory_order_acquire) >= seq; }, producerAsleep_);
  }

 private:
  template <class Ready>
  void await(const Ready& ready, bool& asleep) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
      if (std::chrono::steady_clock::now() < deadline) {
        __builtin_ia32_pause();
        continue;
      }
      std::unique_lock lk(mu_);
      asleep = true;
      cv_.wait(lk, ready);
      asleep = false;
      return;
    }
  }
  void wake(const bool& asleep) {
    std::lock_guard lk(mu_);
    if (asleep) cv_.notify_all();
  }
  void run() {
    std::string line;
    uint64_t seen = 0;
    for (;;) {
      await([&] { return put_.load(std::memory_order_acquire) > seen || stop_.load(); }, consumerAsleep_);
      if (put_.load(std::memory_order_acquire) == seen) return;
      line.swap(slot_);
      seen = put_.load(std::memory_order_relaxed);
      taken_.store(seen, std::memory_order_release);
      wake(producerAsleep_);
      std::ignore = sink_.writeLine(loglib::Level::Info, line);
    }
  }

  loglib::LineWriter& sink_;
  std::mutex producers_, mu_;
  std::condition_variable cv_;
  bool producerAsleep_ = false, consumerAsleep_ = false;  // under mu_
  std::string slot_;
  std::atomic<uint64_t> put_{0}, taken_{0};
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace benchref
