#pragma once
// The bounded queue between the threads that log and the one writer task of an AsyncWriter:
// pooled line items, flush markers, and who waits for whom.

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
  Level level = Level::Info;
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
  // Returns once woken, at once when the word is no longer `seen`, and now and then for no reason.
  void sleep(uint32_t seen);
  void wakeOne();
  void wakeAll();

 private:
  std::atomic<uint32_t> word_{0};
};

// Items whose buffer grew beyond this are freed after use, so one huge line does not keep a huge
// buffer alive in the pool.
inline constexpr size_t kMaxPooledBuffer = 64 * 1024;

// Any number of producers, one consumer (the writer task). One lock guards the items, the pool
// and the close; each side sleeps only as a last resort, says so under the lock, and is woken
// only then, so a busy stream passes without a wake-up system call per line.
//
// Neither side waits for the other on the CPU before it sleeps (only for the lock, briefly). A
// look-out of 3 us on both sides did not pay in the benchmarks on the 2-core machine shared with
// builds; medians of ten runs per round, wall time per line, with the look-outs / without:
//   load 4-8, DstFile rendezvous back to back (loglib_bench, 4 rounds)   8.2-12.6 us / 6.1-10.7 us
//   load 2-3, the same (3 rounds)                                        7.2-8.4 us / 5.6-7.4 us
//   load 2-3, bare rendezvous, 1 producer (async_writer_bench, 3 rounds)  6.2-7.3 us / 4.9-6.7 us
// and CPU per line was no higher without them. A thread that spins loses its place to the
// programs it competes with; and lines that come one per millisecond, as the setup logs them,
// never find the other side looking out anyway.
class HandOffQueue {
 public:
  // `capacity`: the lines that may wait besides the batch the writer task is working through
  // (Block and Drop). Block without room at all is a rendezvous.
  HandOffQueue(HandOff handOff, unsigned capacity);
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  // Puts a copy of `bytes`. "loglib: async writer is closed" once closed; "async writer is full"
  // when a Drop queue has no room.
  utilz::Error put(Level level, std::string_view bytes);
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
  // woken after unlocking.
  bool noteArrivalLocked();

  const HandOff handOff_;
  const unsigned capacity_;

  std::mutex mu_;
  std::vector<QueueItemPtr> ch_;    // the queue, in hand-over order
  std::vector<QueueItemPtr> pool_;  // reusable line items
  unsigned asleepPutters_ = 0;      // hand-overs asleep on `roomBell_`
  unsigned pendingPuts_ = 0;        // hand-overs waiting for room, still to put their item
  bool writerWaiting_ = false;      // the writer task has no item and waits for one
  bool writerAsleep_ = false;       // ... asleep on `writerBell_`: it must be woken
  bool closed_ = false;
  uint64_t pushed_ = 0;             // items ever queued
  uint64_t taken_ = 0;              // items ever taken by the writer task

  Bell writerBell_;  // the writer task sleeps here until items come or the close
  Bell roomBell_;                // hand-overs sleep here until there is room or their line was taken
};

}  // namespace loglib
