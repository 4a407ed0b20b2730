#pragma once
// How long each side of the hand-off queue looks out for the other before it goes to sleep.
//
// A look-out stays on the CPU and does not yield: on a busy machine a yield hands the CPU to
// another program for a whole time slice, far longer than the look-out itself.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace loglib {

using SpinClock = std::chrono::steady_clock;

// Whether this thread may run on more than one CPU. With one, a look-out only keeps the other
// side from running.
bool severalCpus();

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for at most `window` without sleeping, pausing `pauses` times between polls;
// true as soon as it holds.
template <class Ready>
bool spinUntil(const Ready& ready, std::chrono::nanoseconds window, int pauses) {
  if (window.count() <= 0) return ready();
  const auto deadline = SpinClock::now() + window;
  for (;;) {
    if (ready()) return true;
    if (SpinClock::now() >= deadline) return false;
    for (int i = 0; i < pauses; ++i) cpuRelax();
  }
}

// A look-out that is taken only while it pays: when each of the last two waits it was meant for
// ended within its window (had it been taken, it would have caught the other side). Waits are
// recorded whether or not the look-out was taken, from stamps of the other side, so a skipped
// look-out still learns the real wait and two short waits switch it on again; the look-out never
// fades out for good. Where waits are long (a line per millisecond, or a machine so busy that the
// other side is rarely running) it is not taken and costs nothing.
//
// The windows are short on purpose. async_writer_bench, back-to-back rendezvous from one producer
// on a 2-core machine shared with builds (load 20-28), median of ten runs, wall / CPU per line:
//   no look-out                         23-27 us / 6.0-8.1 us
//   these look-outs (3 us, both sides)  29-31 us / 7.9-8.9 us
//   10 us / 20 us look-outs             44 us / 11-12 us, 61-69 us / 16-17 us
//   the former adaptive look-outs (up to 50 us, halved after a miss): 40-41 us / 10-11 us
// A spinning thread loses its place to the programs it competes with, so on a busy machine every
// microsecond of look-out costs more than it saves. On an idle machine a few microseconds are
// what a back-to-back line needs: the writer task takes a line, and a producer renders its next
// one, in well under 3 us, and a sleep and a wake-up cost several times that.
// Safe to use from several threads; a lost update only makes one decision less informed.
class LookOut {
 public:
  LookOut(bool allowed, std::chrono::nanoseconds window) : allowed_(allowed), window_(window) {}

  std::chrono::nanoseconds window() const {
    const int64_t w = window_.count();
    const bool pays = last_.load(std::memory_order_relaxed) <= w && before_.load(std::memory_order_relaxed) <= w;
    return allowed_ && pays ? window_ : std::chrono::nanoseconds(0);
  }
  void record(std::chrono::nanoseconds waited) {
    before_.store(last_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    last_.store(waited.count(), std::memory_order_relaxed);
  }

 private:
  const bool allowed_;
  const std::chrono::nanoseconds window_;
  std::atomic<int64_t> last_{INT64_MAX}, before_{INT64_MAX};
};

// The writer task's look-out for the next line once it ran out of lines. It pays only where a
// hand-over waits for the writer task, that is without room in the queue (a rendezvous, or a
// refusing queue without room): a line that finds the writer task waiting is handed to it at
// once, asleep or not, and only a line that comes before a woken writer task runs has to wait.
// With room in the queue no hand-over waits for the writer task and a look-out only burns CPU
// (queue of 5000, same bench: 0.09-0.23 us CPU per line without one).
inline constexpr std::chrono::nanoseconds kWriterLookOut{3000};

// A rendezvous hand-over's look-out for the writer task to take its line, when the writer task
// was busy with the line before. Only one hand-over looks out at a time, so that waiting
// producers do not keep the writer task itself from a CPU.
inline constexpr std::chrono::nanoseconds kHandOverLookOut{3000};

}  // namespace loglib
