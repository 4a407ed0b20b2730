#pragma once
// The bounded queue between the threads that log and the one writer task of an AsyncWriter:
// pooled line items, flush markers, and who waits for whom.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// What a hand-over does when the queue has no room for its line.
enum class HandOff : uint8_t {
  // The queue holds nothing: the hand-over returns once the writer task has the line. A writer
  // task that waits for lines takes it at once; one that is busy takes it when it comes back.
  Rendezvous,
  // The hand-over waits for room, as long as it takes.
  Block,
  // The hand-over is refused ("async writer is full"). Without room at all, a line is accepted
  // only by a writer task that waits for lines.
  Drop,
};

// A one-shot signal that outlives whoever stopped waiting for it.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void raise();
  void wait();
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
};

// One queued item: a line, or a flush marker (`done` set, no line).
struct QueueItem {
  Severity level = SeverityInfo;
  std::string buf;
  std::shared_ptr<Signal> done;
};
using QueueItemPtr = std::unique_ptr<QueueItem>;

// A futex word one side of the queue sleeps on. The sleeper reads it under the queue's lock,
// says that it sleeps, unlocks and sleeps while the word is unchanged; the other side rings it
// under the lock and wakes the sleeper after unlocking. No wake-up is lost, and none is paid for
// while nobody sleeps. (A condition variable takes its mutex back as contended after a wake-up,
// so the unlock that follows costs one more system call per line, about 2 us on the 2-core
// machine the benchmarks run on.)
class Bell {
 public:
  uint32_t value() const { return word_.load(std::memory_order_relaxed); }
  void ring() { word_.fetch_add(1, std::memory_order_relaxed); }
  // Returns once woken, at once when the word is no longer `seen`, after `timeout` when one is
  // given, and now and then for no reason.
  void sleep(uint32_t seen, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());
  void wakeOne();
  void wakeAll();

 private:
  std::atomic<uint32_t> word_{0};
};

// Items whose buffer grew beyond this are freed after use, so one huge line does not keep a huge
// buffer alive in the pool.
inline constexpr size_t kMaxPooledBuffer = 64 * 1024;

// How long one side of a rendezvous looks out for the other on the CPU before it sleeps, learned
// from its recent waits: twice the last wait that a look-out could have caught, halved after
// each wait too long to catch. Lines that come one per millisecond, as the setup logs them, bring
// it to nothing within a few lines; a stream of lines brings it back at the first short wait, so
// that neither side pays a sleep and a wake-up system call per line. A wait counts until the
// other side acted, not until the sleeper woke: a wake-up alone takes longer than the longest
// look-out on the machines this runs on, and would teach a stream never to look out. Past its
// first microsecond a look-out yields the CPU between looks, since the other side may be queued
// behind it on the same CPU when the machine is busy.
//
// Figures from the 2-core machine the benchmarks run on, medians of ten runs per line, with
// look-outs / sleeping at once:
//   quiet, DstFile rendezvous back to back (loglib_bench)          0.6-1.7 us / 5.6-10.7 us
//   quiet, bare rendezvous, one producer (async_writer_bench)      0.4-1.1 us / 13.5-13.9 us
//   two busy loops beside it, DstFile rendezvous back to back      6.2 us / 5.6 us
//   one line per millisecond: no look-out is left after a few lines; both 5-6 us of caller
//   time, of which the bare wake-up of the sleeping writer task is 5.0 us.
class LookOut {
 public:
  static constexpr std::chrono::nanoseconds kMax{10000};

  // Looks out until `ready()` holds or the learned time is up; true when it held.
  template <class Ready>
  bool watch(const Ready& ready) const;
  // A wait that began at `since` and that the other side ended at `ended` (steady clock, ns).
  void learn(int64_t since, int64_t ended);

 private:
  std::atomic<int64_t> budgetNs_{0};  // shared by every waiter of the side: races only blur it
};

template <class Ready>
bool LookOut::watch(const Ready& ready) const {
  const int64_t budget = budgetNs_.load(std::memory_order_relaxed);
  if (budget <= 0) return ready();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::nanoseconds(budget);
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ready();
    // Past the first microsecond the other side may be waiting for this very CPU: let it run.
    if (now - start > std::chrono::microseconds(1)) sched_yield();
  }
}

// Any number of producers, one consumer (the writer task). One lock guards the items, the pool
// and the close; each side sleeps only as a last resort, says so under the lock, and is woken
// only then, so a busy stream passes without a wake-up system call per line.
//
// A rendezvous looks out before sleeping on both sides (LookOut). A queue with room does not:
// when its last wait ended within a moment, the writer task lingers asleep for that moment
// without being rung for each line, and comes back for the lines queued meanwhile (earlier when
// the queue fills to half or a flush or the close comes), so that a stream costs one timed
// wake-up per linger instead of one wake-up per line or two. A stream that leaves only a few
// lines queued is lingered for too, rather than taken a line or two at a time against the
// hand-overs' lock. DstFile with a queue of 5000, quiet, CPU per line: 0.3-0.5 us with both,
// 0.9-1.2 us lingering only on an empty queue, 1.5-1.6 us without.
//
// Aligned to a cache line, so that what both sides change under the lock shares no line with what
// lies next to the queue (the writer task counts every item it takes there).
class alignas(64) HandOffQueue {
 public:
  // `capacity`: the lines that may wait besides the batch the writer task is working through
  // (Block and Drop). Block without room at all is a rendezvous.
  HandOffQueue(HandOff handOff, unsigned capacity);
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  // Puts a copy of `bytes`. "loglib: async writer is closed" once closed; "async writer is full"
  // when a Drop queue has no room.
  utilz::Error put(Severity level, std::string_view bytes);
  // Queues a fresh flush marker (never waiting for room: markers are bounded by the flushing
  // callers) and returns its signal; null once closed.
  std::shared_ptr<Signal> putMarker();
  // Refuses every later put. Hand-overs that already wait for room still put their line; the
  // writer task's take() reports the end once they did and the queue is empty.
  void close();

  // The writer task: moves every queued item into `batch` (empty on entry), first handing the used
  // items of `spare` back to the pool. When there is nothing, it calls `idle` once and sleeps
  // until there is. False when the queue is closed and drained.
  bool take(std::vector<QueueItemPtr>& batch, std::vector<QueueItemPtr>& spare, const std::function<void()>& idle);

 private:
  bool drainedLocked() const { return closed_ && pendingPuts_ == 0; }
  // Sleeps on `bell` until `ready()` holds; `lk` is held on entry and on return.
  template <class Ready>
  void sleepLocked(std::unique_lock<std::mutex>& lk, Bell& bell, const Ready& ready);
  QueueItemPtr pooledItemLocked();
  // Called with the lock held after an item was queued; true when the writer task must be
  // woken after unlocking. A lingering writer task is woken only for a marker or a half-full
  // queue.
  bool noteArrivalLocked(bool marker);
  // A stream that left only a few lines queued: worth a linger before taking them.
  bool lingerForMoreLocked() const;
  // The writer task's wait for items once the queue ran dry (or ran short while streaming); `lk`
  // held on entry and on return.
  void awaitItemsLocked(std::unique_lock<std::mutex>& lk, const std::function<void()>& idle);

  const HandOff handOff_;
  const unsigned capacity_;

  std::mutex mu_;
  std::vector<QueueItemPtr> ch_;    // the queue, in hand-over order
  std::vector<QueueItemPtr> pool_;  // reusable line items
  unsigned asleepPutters_ = 0;      // hand-overs asleep on `roomBell_`
  unsigned pendingPuts_ = 0;        // hand-overs waiting for room, still to put their item
  bool writerWaiting_ = false;      // the writer task has no item and waits for one
  bool writerAsleep_ = false;       // ... asleep on `writerBell_`: it must be woken
  bool writerLingering_ = false;    // ... for a moment only: rung only for a marker or a half-full queue
  bool arrivalNoted_ = false;       // `arrivedAt_` holds the first item of this wait of the writer task
  bool streaming_ = false;          // its last wait ended within a linger: lines come as a stream
  bool markerQueued_ = false;       // a flush marker waits in the queue: no lingering
  // Changed under the lock; read without it by the look-outs.
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> pushed_{0};  // items ever queued
  std::atomic<uint64_t> taken_{0};   // items ever taken by the writer task
  // When the writer task last took items, and when the first item came for a waiting writer task
  // (steady clock, ns): the ends of the waits that the look-outs and the linger learn from.
  std::atomic<int64_t> takenAt_{0};
  std::atomic<int64_t> arrivedAt_{0};

  Bell writerBell_;        // the writer task sleeps here until items come or the close
  Bell roomBell_;          // hand-overs sleep here until there is room or their line was taken
  LookOut writerLookOut_;  // the writer task's, for the next line of a rendezvous
  LookOut putLookOut_;     // the hand-overs', for the writer task to take their line
};

}  // namespace loglib
